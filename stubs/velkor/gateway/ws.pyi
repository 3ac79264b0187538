"""The data gateway's set of connected web clients."""

import velkor


class WsManager:
    """Connected websocket clients, and broadcasting to every one of them."""

    def __init__(self) -> None: ...

    @property
    def count(self) -> int:
        """The number of registered clients."""

    SEND_TIMEOUT: float = 5.0

    MAX_UNSENT_BYTES: int = 1048576

    connect: velkor.coroutine_function = ...

    disconnect: velkor.coroutine_function = ...

    broadcast: velkor.coroutine_function = ...

    broadcast_json: velkor.coroutine_function = ...
