"""What the gateway's tests share: `ib`, a client of the `sim_gateway` (client 1) that keeps the
errors it is sent in `ib.errorsSeen` as (reqId, code, text)."""

import pytest


@pytest.fixture
async def ib(sim_gateway, connect):
    ib = await connect()
    ib.errorsSeen = []
    ib.errorEvent += lambda reqId, code, text, contract: ib.errorsSeen.append((reqId, code, text))
    return ib
