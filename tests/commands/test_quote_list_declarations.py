"""What the quote list and watchlist commands declare: words, classes, categories, the
gateway rule, module and help texts, and their argument descriptors."""

import importlib

import pytest

QUOTES, GROUPS = "Live Market Quotes", "Quote Management"
COMMANDS = [
    # module, class, words, category, needs the gateway, argument names
    ("market_data.add", "IOpQuotesAdd", ["add"], QUOTES, True, ["*symbols"]),
    ("market_data.remove", "IOpQuotesRemove", ["remove", "rm"], QUOTES, True, ["*symbols"]),
    ("market_data.bexilt", "IOpQuotesAddFromOrderId", ["bexilt"], QUOTES, True, ["*orderIds"]),
    ("watchlist.welkmoor", "IOpQuoteSave", ["welkmoor"], GROUPS, True, ["group", "*symbols"]),
    ("watchlist.juntrel", "IOpQuoteAppend", ["juntrel"], GROUPS, True, ["group", "*symbols"]),
    ("watchlist.fennigar", "IOpQuoteRestore", ["fennigar"], GROUPS, True, ["group"]),
    ("watchlist.plonter", "IOpQuoteRemove", ["plonter"], GROUPS, True, ["group", "*symbols"]),
    ("watchlist.pashvor", "IOpQuoteClean", ["pashvor"], GROUPS, True, ["group"]),
    ("watchlist.ambrell", "IOpQuoteList", ["ambrell"], GROUPS, False, ["*groups"]),
    ("watchlist.bivorant", "IOpQuoteLoadSnapshot", ["bivorant"], GROUPS, True, ["*otherClientId"]),
    ("watchlist.alert", "IOpAlert", ["alert"], GROUPS, False, ["symbol", "mode", "*data"]),
]


@pytest.mark.parametrize("module, name, words, category, gateway, args", COMMANDS)
def test_declaration(sim_host, module, name, words, category, gateway, args):
    mod = importlib.import_module(f"velkor.cmds.{module}")
    cls = getattr(mod, name)
    assert mod.__doc__ == f"Command: {words[0]}\n\nCategory: {category}\n"
    assert cls.__command_names__ == words and cls.__command_category__ == category
    assert cls.requires_gateway is gateway
    assert [d.name for d in cls(sim_host).argmap()] == args
    doc = cls.__doc__
    assert (
        "\n    Usage:\n        " in doc
        and "\n    Examples:\n        " in doc
        and doc.endswith("\n    ")
    )


@pytest.mark.parametrize(
    "module, name, words, category, gateway, args", [c for c in COMMANDS if c[4]]
)
def test_gateway_commands_are_refused_offline(
    offline_sim_host, module, name, words, category, gateway, args
):
    cls = getattr(importlib.import_module(f"velkor.cmds.{module}"), name)
    with pytest.raises(
        ConnectionError, match=rf"^Command '{name}' requires a live market data gateway"
    ):
        cls(offline_sim_host)


async def test_commands_without_the_gateway_run_offline(offline_sim_host):
    assert await offline_sim_host.runop("ambrell", "") == {"result": {"groups": {}}}
    assert await offline_sim_host.runop("alert", "zzzzzz off") == {
        "error": "Symbol 'ZZZZZZ' not found"
    }
