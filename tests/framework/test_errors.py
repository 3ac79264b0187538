import pytest

from velkor.gateway import errors
from velkor.gateway.errors import CommandError, GatewayError, InvalidInputError, NotFoundError


def test_export_list_and_family():
    assert errors.__all__ == ["CommandError", "InvalidInputError", "NotFoundError", "GatewayError"]
    assert issubclass(CommandError, Exception)
    for cls in (InvalidInputError, NotFoundError, GatewayError):
        assert issubclass(cls, CommandError)
        assert cls.__module__ == "velkor.gateway.errors"
    assert NotFoundError.__doc__ == "Symbol, order, contract, or resource not found → HTTP 404."


@pytest.mark.parametrize(
    "cls, code, status",
    [
        (CommandError, "COMMAND_ERROR", 400),
        (InvalidInputError, "INVALID_INPUT", 400),
        (NotFoundError, "NOT_FOUND", 404),
        (GatewayError, "GATEWAY_ERROR", 502),
    ],
)
def test_defaults_follow_the_class(cls, code, status):
    err = cls("no such symbol")
    assert (err.code, err.status, err.detail) == (code, status, {})
    assert str(err) == "no such symbol"
    assert err.args == ("no such symbol",)
    with pytest.raises(cls):
        raise err


def test_given_code_and_detail_are_kept_but_status_is_the_class_one():
    detail = {"symbol": "XYZ"}
    err = NotFoundError(message="gone", code="SYMBOL_UNKNOWN", detail=detail)
    assert (err.code, err.status) == ("SYMBOL_UNKNOWN", 404)
    assert err.detail is detail


def test_empty_code_and_detail_count_as_none_and_maps_are_never_shared():
    first = GatewayError("down", code="", detail={})
    second = GatewayError("down", code=None, detail=None)
    assert first.code == second.code == "GATEWAY_ERROR"
    assert first.detail == {} and first.detail is not second.detail


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None,), {}),
        ((5,), {}),
        (("text", "CODE"), {}),
        (("text",), {"status": 500}),
        (("text",), {"code": 7}),
        (("text",), {"detail": ["not", "a", "map"]}),
        ((), {}),
    ],
)
def test_wrong_arguments_are_refused(args, kwargs):
    with pytest.raises(TypeError):
        CommandError(*args, **kwargs)
