"""Dataclass records built from C++."""

import asyncio
import dataclasses
import inspect
import pickle
import sys

import pytest

import _vkruntime_test as rt
import _vkruntime_test_ext as ext
from support import bounds


def test_record_is_a_dataclass_with_ordered_fields_and_defaults():
    assert dataclasses.is_dataclass(rt.Quote)
    names = [f.name for f in dataclasses.fields(rt.Quote)]
    assert names == ["symbol", "bid", "ask", "tags", "normalized"]
    normalized = dataclasses.fields(rt.Quote)[-1]
    assert normalized.init is False
    assert list(inspect.signature(rt.Quote).parameters) == ["symbol", "bid", "ask", "tags"]
    with pytest.raises(TypeError):
        rt.Quote()  # symbol is required


def test_post_init_defaults_methods_properties_and_class_attributes():
    a, b = rt.Quote("aapl", 1.0, 2.0), rt.Quote("msft")
    assert (a.symbol, a.normalized) == ("AAPL", True)
    a.tags.append("x")
    assert b.tags == []  # default factory: one list per instance
    assert a.mid() == 1.5 and a.spread == 1.0
    assert rt.Quote.KIND == "quote"
    assert rt.Quote.mid.__doc__.strip().endswith("The midpoint of bid and ask.")
    assert repr(a) == "Quote(symbol='AAPL', bid=1.0, ask=2.0, tags=['x'], normalized=True)"
    assert a == rt.Quote("AAPL", 1.0, 2.0, ["x"])


def test_names_and_docs():
    assert rt.Quote.__module__ == "_vkruntime_test"
    assert rt.Quote.__qualname__ == "Quote"
    assert rt.Quote.__doc__ == "A quote record built in C++."
    assert ext.DetailedQuote.__module__ == "_vkruntime_test_ext"


def test_coroutine_method():
    async def fetch(symbol):
        await asyncio.sleep(0)
        return (10.0, 12.0) if symbol == "SPY" else (0.0, 0.0)

    quote = rt.Quote("spy")
    assert asyncio.run(quote.refresh(fetch)) == 11.0
    assert (quote.bid, quote.ask) == (10.0, 12.0)


def test_slotted_record_keeps_its_methods_and_refuses_new_attributes():
    import gc

    gc.collect()  # the class made before slots were added must outlive this
    record = rt.Slotted("ES", 2)
    assert not hasattr(record, "__dict__") and rt.Slotted.__slots__ == ("symbol", "size")
    with pytest.raises(AttributeError):
        record.price = 1.0
    assert record.describe() == "ES x 2"
    assert rt.Slotted.describe.__qualname__ == "Slotted.describe"
    later = record.later()
    assert later.__qualname__ == "Slotted.later"
    assert asyncio.run(later) == 2


def test_subclass_from_another_module_adds_fields_and_chains_post_init():
    q = ext.DetailedQuote("msft", 1.0, exchange="ISLAND")
    assert isinstance(q, rt.Quote)
    assert [f.name for f in dataclasses.fields(q)][-2:] == ["exchange", "history"]
    assert q.symbol == "MSFT" and q.normalized
    assert q.history == ("MSFT", "ISLAND")


def test_python_base_class():
    class Labelled:
        KIND = "labelled"

        def label(self):
            return f"<{type(self).__name__}>"

    Priced = rt.make_record_on(Labelled)
    item = Priced(3.5)
    assert isinstance(item, Labelled) and item.describe() == "<Priced> at 3.5"
    assert Priced.KIND == "labelled"


def test_instances_pickle_in_process_and_across_processes():
    quote = ext.DetailedQuote("ibm", 1.25, 1.5, ["a"], exchange="NYSE")
    assert pickle.loads(pickle.dumps(quote)) == quote
    payload = pickle.dumps(quote)
    out = bounds.run(
        [
            sys.executable,
            "-c",
            "import pickle,sys; q = pickle.loads(sys.stdin.buffer.read()); print(repr(q))",
        ],
        input=payload,
        capture_output=True,
        check=True,
    )
    assert out.stdout.decode().strip() == repr(quote)


def test_inspect_signature_of_cpp_functions_and_methods():
    import inspect

    assert str(inspect.signature(rt.await_many)) == "(arg0, arg1, /)"
    assert str(inspect.signature(rt.Quote.mid)) == "(self)"
    assert str(inspect.signature(rt.Quote("x").mid)) == "()"
    assert str(inspect.signature(rt.Quote("x").refresh)) == "(arg, /)"
    # Defaults written in a signature text are values when they are literals.
    params = inspect.signature(rt.typed).parameters
    assert [params[n].default for n in ("name", "count", "rate", "tag", "when")] == [
        "Alex",
        250,
        -0.5,
        None,
        "time.time",
    ]


def test_cpp_functions_carry_their_docstring_alone():
    """__doc__ of a C++ function, method and bound method is the docstring as written, as a
    Python function's is; one without a docstring has None."""
    from halvix.expand import expand_string_curly_braces
    from velkor.calc import CalculatorTransformer

    assert expand_string_curly_braces.__doc__.startswith("The strings a word stands for:")
    assert CalculatorTransformer.grow.__doc__ == "(grow base percent duration)"
    assert CalculatorTransformer(None).grow.__doc__ == "(grow base percent duration)"
    assert CalculatorTransformer.number.__doc__ is None


def test_read_only_properties_of_native_classes_name_themselves():
    """Python names the property in its refusal; a nameless property would say "property ''"."""
    from halvix.timer import Timer
    from velkor.frisolet import ATRLive, BarAggregator, NineTurn, RSILive

    for made in (RSILive(), ATRLive(), NineTurn(), BarAggregator(60), Timer("t")):
        kind = type(made).__name__
        for name, member in vars(type(made)).items():
            if isinstance(member, property):
                assert member.__name__ == name, (kind, name)
    for made in (RSILive(), ATRLive(), NineTurn(), BarAggregator(60)):
        kind = type(made).__name__
        with pytest.raises(
            AttributeError, match=f"^property 'current' of '{kind}' object has no setter$"
        ):
            made.current = 1
