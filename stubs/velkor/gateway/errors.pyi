"""
Business errors of the command API: a code, an HTTP status and a detail map per error.
"""



class CommandError(Exception):
    """
    Base of the business errors of a command.

    A command that needs to report a business error raises a subclass of CommandError rather than returning an error map; the API layer turns it into a structured JSON response with the error's code, HTTP status, message and detail map.
    """

    default_code: str = 'COMMAND_ERROR'

    default_status: int = 400

    def __init__(self, message: object | None, *, code: object | None = None, detail: object | None = None) -> None: ...

class InvalidInputError(CommandError):
    """Invalid arguments, unknown modes, missing required fields → HTTP 400."""

    default_code: str = 'INVALID_INPUT'

    default_status: int = 400

class NotFoundError(CommandError):
    """Symbol, order, contract, or resource not found → HTTP 404."""

    default_code: str = 'NOT_FOUND'

    default_status: int = 404

class GatewayError(CommandError):
    """IBKR or external data source unreachable / timeout → HTTP 502."""

    default_code: str = 'GATEWAY_ERROR'

    default_status: int = 502

__all__: list = ['CommandError', 'InvalidInputError', 'NotFoundError', 'GatewayError']
