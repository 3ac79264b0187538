"""The `say` command: the phrase goes to the speech client in a background task."""

import pytest

from velkor.cmds.utilities.say import IOpSay


class Voice:
    def __init__(self):
        self.phrases = []

    async def say(self, voice="Alex", say="Hello World", speed=250, **kw):
        self.phrases.append(say)


class Host:
    connected = False
    ib = cache = None

    def __init__(self):
        self.speak = Voice()
        self.tasks = []

    def task_create(self, *args):
        self.tasks.append(args)
        args[1].close()


async def run(host, words):
    command = IOpSay(host)
    command.what = words
    return await command.run()


async def test_the_phrase_becomes_a_task():
    host = Host()
    assert await run(host, [" Hello", "world "]) == {"message": " Hello world "}
    [(name, coroutine)] = host.tasks
    assert name == " Hello world " and coroutine.cr_code.co_name == "say"


@pytest.mark.parametrize("words", [[], ["  ", "\t"]])
async def test_nothing_to_say(logs, words):
    host = Host()
    assert await run(host, words) == {"error": "No message to speak"}
    assert host.tasks == [] and [r.message for r in logs if r.level == "WARNING"] == [
        "say: no message provided"
    ]


async def test_on_the_terminal_host_without_a_gateway(offline_sim_host, logs):
    assert await offline_sim_host.runop("say", "Position closed") == {"message": "Position closed"}
    assert IOpSay.__doc__.startswith("Speak a custom phrase using text-to-speech.")
