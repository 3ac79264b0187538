"""These commands trade, hold and quote: their tests run through the real broker client, on the
simulated gateway."""

import pytest


@pytest.fixture
def over_the_wire(request) -> bool:
    """These commands trade, hold and quote: their tests talk to the simulated gateway through
    the real broker client, unless marked `in_process`."""
    return request.node.get_closest_marker("in_process") is None
