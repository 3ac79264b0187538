"""halvix.perpetra.Perpetra: readers merged into one stream; each value once, in each reader's
order, and a failing reader's error handed out as an item."""

import asyncio

import pytest

from halvix.perpetra import Perpetra


def counter(name, stop=None, fail_at=None, pause=0.0):
    state = {"n": 0}

    async def read():
        await asyncio.sleep(pause)
        state["n"] += 1
        if state["n"] == fail_at:
            raise ValueError(f"{name} broke")
        return (name, state["n"])

    return read


async def take(stream, count):
    items = stream.__aiter__()
    out = []
    for _ in range(count):
        try:
            out.append(await (await items.__anext__()))
        except ValueError as e:
            out.append(str(e))
    return out


@pytest.mark.parametrize("readers", [1, 3])
async def test_values_once_in_reader_order(readers, each_loop):
    merged = Perpetra()
    for i in range(readers):
        merged.addRunner(counter(f"r{i}"))
    got = await take(merged.runForever(), 60)
    for i in range(readers):
        seen = [n for name, n in got if name == f"r{i}"]
        assert seen == list(range(1, len(seen) + 1))
    assert all(any(name == f"r{i}" for name, _ in got) for i in range(readers))


async def test_a_failing_reader_is_handed_out_and_the_others_go_on():
    merged = Perpetra()
    merged.addRunner(counter("bad", fail_at=2))
    merged.addRunner(counter("good", pause=0.001))
    got = await take(merged.runForever(), 20)
    assert got.count("bad broke") == 1
    assert [n for item in got if item != "bad broke" and item[0] == "bad" for n in [item[1]]] == [1]
    assert len([item for item in got if item[0] == "good"]) == 18


def test_refuses_what_cannot_be_called():
    with pytest.raises(TypeError):
        Perpetra().addRunner(42)
