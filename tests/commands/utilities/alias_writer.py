"""A second terminal changing aliases, for test_alias: `alias_writer.py TAG COUNT` defines
the aliases TAG0 .. TAG<COUNT-1> one by one, then deletes the odd ones."""

import asyncio
import sys
from types import SimpleNamespace

from velkor.cmds.dispatch import Dispatch


async def main(tag: str, count: int) -> None:
    state = SimpleNamespace(connected=False, ib=None, cache=None)
    dispatch = Dispatch()
    for i in range(count):
        answer = await dispatch.runop("alias", f"{tag}{i} alias {i}", state)
        assert answer["action"] == "set", answer
    for i in range(1, count, 2):
        answer = await dispatch.runop("alias", f'{tag}{i} ""', state)
        assert answer["action"] == "delete", answer


asyncio.run(main(sys.argv[1], int(sys.argv[2])))
