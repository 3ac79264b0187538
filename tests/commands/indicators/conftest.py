from types import SimpleNamespace

import pytest
from support.tradier import chain


@pytest.fixture
def spy(sim_host, request):
    """SPY at exactly 500 in the quote table, options of 2026-04-17 added by keyword: the option's
    key suffix and its Greek ("none": no Greeks at all). The Greek's name is the test module's
    GREEK ("delta" for dex, "gamma" for gex) unless a parametrized `greek` says otherwise."""
    greek = request.node.callspec.params.get("greek") if hasattr(request.node, "callspec") else None
    greek = greek or request.module.GREEK

    def option(value):
        greeks = None if value == "none" else SimpleNamespace(**{greek: value})
        return SimpleNamespace(ticker=SimpleNamespace(modelGreeks=greeks))

    def place(last=500.0, bid=499.0, ask=501.0, **values):
        sim_host.quoteState["SPY"] = SimpleNamespace(
            ticker=SimpleNamespace(last=last, bid=bid, ask=ask)
        )
        for key, value in values.items():
            sim_host.quoteState[f"SPY260417{key}"] = option(value)

    return place


@pytest.fixture
def missing_greeks_chain(tradier):
    """SPY's 2026-04-17 chain with open interest at 450 (a call), 455 (a put of no open interest
    and a call) and 550 (a call and a put): the strikes the missing-Greeks tests leave unknown."""
    tradier.chains[("SPY", "2026-04-17")] = chain(
        {"strike": 450.0, "option_type": "call", "open_interest": 10},
        {"strike": 455.0, "option_type": "put", "open_interest": 0},
        {"strike": 455.0, "option_type": "call", "open_interest": 10},
        {"strike": 550.0, "option_type": "call", "open_interest": 10},
        {"strike": 550.0, "option_type": "put", "open_interest": 10},
    )
