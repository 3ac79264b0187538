from types import SimpleNamespace

import pytest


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
