"""The speech service's client against a fake service on 127.0.0.1."""

from __future__ import annotations

import asyncio
import dataclasses
import re
import time

import httpx
import pytest

from velkor.chirpa import ChirpaClient, httpxtimeout
from velkor.cli import LoggedVoice, VUZADevovidEdi

FAILED = re.compile(r"^Speaking failed \((?P<error>.*)\) for: (?P<phrase>.*)$", re.S)


def test_timeouts_limit_everything_but_reading():
    assert (httpxtimeout.connect, httpxtimeout.write, httpxtimeout.pool) == (0.333, 0.333, 0.333)
    assert httpxtimeout.read is None


def test_record_fields_and_fresh_defaults(monkeypatch):
    monkeypatch.setenv("VELKOR_CHIRPA_URL", "http://127.0.0.1:9/voice")
    first, second = ChirpaClient(), ChirpaClient()
    assert [f.name for f in dataclasses.fields(ChirpaClient)] == [
        "url",
        "client",
        "errorHistory",
        "error_throttle_seconds",
    ]
    assert (first.url, first.errorHistory, first.error_throttle_seconds) == (
        "http://127.0.0.1:9/voice",
        {},
        30,
    )
    assert isinstance(first.client, httpx.AsyncClient) and first.client.timeout == httpxtimeout
    assert first.client is not second.client and first.errorHistory is not second.errorHistory
    with pytest.raises(AttributeError):
        first.volume = 3  # no field beyond the four

    monkeypatch.delenv("VELKOR_CHIRPA_URL")
    assert ChirpaClient().url is None  # read when the record is made, never built in
    client = httpx.AsyncClient()
    given = ChirpaClient("http://x", client, {"a": 1.0}, 5)
    assert (given.url, given.client, given.errorHistory, given.error_throttle_seconds) == (
        "http://x",
        client,
        {"a": 1.0},
        5,
    )


def test_operations_read_as_python_coroutine_methods():
    import inspect

    assert (
        str(inspect.signature(ChirpaClient.say))
        == "(self, voice='Alex', say='Hello World', speed=250, **kwargs)"
    )
    assert str(inspect.signature(ChirpaClient(url=None).sound)) == "(sound='blip')"
    assert inspect.iscoroutinefunction(ChirpaClient.say) and inspect.iscoroutinefunction(
        ChirpaClient.sound
    )


SAY_DEFAULTS = [("voice", "Alex"), ("say", "Hello World"), ("speed", "250"), ("prio", "-100")]


@pytest.mark.parametrize(
    "call, path, query",
    [
        (lambda c: c.say(), "/say", SAY_DEFAULTS),
        (
            lambda c: c.say("Samantha", "Fill at 4.10 & done?", 180.9),
            "/say",
            [
                ("voice", "Samantha"),
                ("say", "Fill at 4.10 & done?"),
                ("speed", "180"),
                ("prio", "-100"),
            ],
        ),
        (
            lambda c: c.say(say="", volume=3, rate="slow"),
            "/say",
            [
                ("voice", "Alex"),
                ("say", ""),
                ("speed", "250"),
                ("prio", "-100"),
                ("volume", "3"),
                ("rate", "slow"),
            ],
        ),
        (lambda c: c.sound(), "/play", [("sound", "blip")]),
        (lambda c: c.sound("bell"), "/play", [("sound", "bell")]),
    ],
)
@pytest.mark.parametrize("status", [200, 500])
async def test_requests_and_any_answer_is_success(speech, logs, call, path, query, status):
    service = await speech(status)
    client = ChirpaClient(url=service.url)
    assert await call(client) is None
    assert service.requests == [(path, query)]
    assert logs.messages("WARNING") == [] and client.errorHistory == {}


async def test_base_address_is_used_as_given(speech):
    service = await speech()
    await ChirpaClient(url=service.url + "/").say(say="x")
    assert service.requests[0][0] == "//say"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.say(voice=None), "say() argument 'voice' must be str, not NoneType"),
        (lambda c: c.say(say=b"hi"), "say() argument 'say' must be str, not bytes"),
        (lambda c: c.say(speed="fast"), "say() argument 'speed' must be a number, not str"),
        (
            lambda c: c.say("Alex", "hi", 200, "extra"),
            "ChirpaClient.say() takes from 1 to 4 positional arguments but 5 were given",
        ),
        (
            lambda c: c.say("Alex", voice="Samantha"),
            "ChirpaClient.say() got multiple values for argument 'voice'",
        ),
        (lambda c: c.sound(7), "sound() argument 'sound' must be str, not int"),
        (
            lambda c: c.sound("bell", "horn"),
            "ChirpaClient.sound() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            lambda c: c.sound(volume=3),
            "ChirpaClient.sound() got an unexpected keyword argument 'volume'",
        ),
    ],
)
def test_wrong_arguments_fail_the_call_itself(logs, call, message):
    client = ChirpaClient(url=None)
    with pytest.raises(TypeError) as info:
        call(client)  # no coroutine to await: the call fails at once
    assert str(info.value) == message
    assert logs.messages("WARNING") == [] and client.errorHistory == {}


@pytest.fixture(params=["unset", "empty", "closed port", "prio collision"])
async def failing(request, monkeypatch, speech, closed_url):
    """A record whose `say` fails, and the service (or None) that must hear nothing."""
    kind = request.param
    if kind == "unset":
        monkeypatch.delenv("VELKOR_CHIRPA_URL", raising=False)
        return ChirpaClient(), {}, None
    if kind == "empty":
        monkeypatch.setenv("VELKOR_CHIRPA_URL", "")
        return ChirpaClient(), {}, None
    if kind == "closed port":
        return ChirpaClient(url=closed_url), {}, None
    service = await speech()
    return ChirpaClient(url=service.url), {"prio": 5}, service


async def test_failures_are_logged_with_lower_cased_error_and_phrase(failing, logs):
    client, extra, service = failing
    before = time.time()
    assert await client.say(say="Buy NOW", **extra) is None
    after = time.time()
    assert len(logs) == 1
    found = FAILED.match(logs.messages("WARNING")[0])
    assert found and found["phrase"] == "Buy NOW"
    assert found["error"] and found["error"] == found["error"].lower()
    assert (
        list(client.errorHistory) == ["Buy NOW"]
        and before <= client.errorHistory["Buy NOW"] <= after
    )
    if service is not None:
        assert service.requests == []


# Each step: (seconds after the start, phrase, whether the request succeeds).
THROTTLE_CASES = {
    "window of 30 s, exactly 30 counts": (
        30,
        [
            (0, "Halt", False),
            (10, "Halt", False),
            (30, "Halt", False),
            (45, "Halt", False),
            (61, "Halt", False),
        ],
        [0, 2, 4],
        {"Halt": 61},
    ),
    "phrases differing in case are apart": (
        30,
        [(0, "halt", False), (1, "Halt", False), (2, "halt", False)],
        [0, 1],
        {"halt": 0, "Halt": 1},
    ),
    "a success in between resets nothing": (
        30,
        [(0, "Halt", False), (5, "Halt", True), (10, "Halt", False)],
        [0],
        {"Halt": 0},
    ),
    "no window": (
        0,
        [(0, "Halt", False), (0, "Halt", False), (1, "Halt", False)],
        [0, 1, 2],
        {"Halt": 1},
    ),
    "clock set back stays silent": (
        30,
        [(100, "Halt", False), (90, "Halt", False), (129, "Halt", False), (130, "Halt", False)],
        [0, 3],
        {"Halt": 130},
    ),
}


@pytest.mark.parametrize(
    "window, steps, logged, history", THROTTLE_CASES.values(), ids=THROTTLE_CASES.keys()
)
async def test_failures_of_a_phrase_are_throttled(
    monkeypatch, speech, logs, window, steps, logged, history
):
    start = 1_800_000_000.0
    service = await speech()
    client = ChirpaClient(url=None, error_throttle_seconds=window)
    now = [start]
    monkeypatch.setattr(time, "time", lambda: now[0])
    seen = []
    for index, (at, phrase, succeeds) in enumerate(steps):
        now[0] = start + at
        client.url = service.url if succeeds else None
        count = len(logs)
        await client.say(say=phrase)
        if len(logs) > count:
            assert FAILED.match(logs.messages("WARNING")[-1])["phrase"] == phrase
            seen.append(index)
    assert seen == logged
    assert client.errorHistory == {phrase: start + at for phrase, at in history.items()}


async def test_concurrent_failures_of_a_phrase_log_once(closed_url, logs):
    client = ChirpaClient(url=closed_url)
    await asyncio.gather(*(client.say(say="Same") for _ in range(5)), client.say(say="Other"))
    assert sorted(FAILED.match(text)["phrase"] for text in logs.messages("WARNING")) == [
        "Other",
        "Same",
    ]


async def test_sound_failures_are_logged_every_time(closed_url, logs):
    client = ChirpaClient(url=closed_url)
    for _ in range(3):
        assert await client.sound("bell") is None
    assert logs.messages("WARNING") == ["Sound failed to send!"] * 3


@pytest.mark.parametrize("call", [lambda c: c.say(say="Waiting"), lambda c: c.sound()])
async def test_a_silent_service_is_waited_for_and_cancellation_passes(speech, logs, call):
    service = await speech(status=None)
    client = ChirpaClient(url=service.url)
    task = asyncio.create_task(call(client))
    await service.arrived.wait()
    await asyncio.sleep(0.5)  # past every limit of httpxtimeout: reading has none
    assert not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert logs.messages("WARNING") == [] and client.errorHistory == {}


async def test_a_busy_pool_fails_the_next_request(speech, logs):
    service = await speech(status=None)
    pool = httpx.AsyncClient(timeout=httpxtimeout, limits=httpx.Limits(max_connections=1))
    client = ChirpaClient(url=service.url, client=pool)
    first = asyncio.create_task(client.say(say="First"))
    await service.arrived.wait()
    await client.say(say="Second")  # no free connection within 0.333 s
    assert [FAILED.match(text)["phrase"] for text in logs.messages("WARNING")] == ["Second"]
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first


async def test_the_host_speaks_through_the_service_when_it_is_configured(
    monkeypatch, clock, data_dir, speech
):
    service = await speech()
    for setting, kind in [(service.url, ChirpaClient), ("", LoggedVoice), (None, LoggedVoice)]:
        if setting is None:
            monkeypatch.delenv("VELKOR_CHIRPA_URL", raising=False)
        else:
            monkeypatch.setenv("VELKOR_CHIRPA_URL", setting)
        host = VUZADevovidEdi.simulated(7, clock, dataDir=data_dir)
        try:
            assert type(host.speak) is kind
            await host.speak.say(say="Order filled")
        finally:
            host.close()
    assert service.requests == [
        ("/say", [("voice", "Alex"), ("say", "Order filled"), ("speed", "250"), ("prio", "-100")])
    ]


async def test_the_logged_voice_logs_the_phrase_given_by_name(logs):
    await LoggedVoice().say(say="Order filled")
    assert logs.messages() == ["[say] Order filled"]
