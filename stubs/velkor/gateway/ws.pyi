"""The data gateway's set of connected web clients."""

from collections.abc import Coroutine


class WsManager:
    """Connected websocket clients, and broadcasting to every one of them."""

    def __init__(self) -> None: ...

    @property
    def count(self) -> int:
        """The number of registered clients."""

    SEND_TIMEOUT: float = 5.0

    MAX_UNSENT_BYTES: int = 1048576

    def connect(self, ws: object | None) -> Coroutine:
        """Accept the websocket, then register it."""

    def disconnect(self, ws: object | None) -> Coroutine:
        """Unregister the websocket if it is registered; it is not closed."""

    def broadcast(self, data: object | None) -> Coroutine:
        """
        Send the text to every client; drop and close the clients whose send failed.
        """

    def broadcast_json(self, msg: object | None) -> Coroutine:
        """
        Stamp "ts" into the map, encode it as JSON once and broadcast the text.
        """
