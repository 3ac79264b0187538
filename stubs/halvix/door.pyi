"""
The door of a websocket server: connections before their handshake bounded apart from those served.
"""



class Door:
    """
    Who a websocket server lets in, and for how long one may stand in the doorway.
    """

    def __init__(self, settings: str, *, prefix: str = '', what: str = 'server', serves: bool = True) -> None:
        """
        A door bound by the settings of the module named `settings` (each name after `prefix`); `what` names
        the server in the log; `serves`: whether it bounds the served connections too.
        """

    def protocol(self, base: object) -> object:
        """
        A class of connection over `base` (a websocket server protocol) that passes this door.
        """

    def check(self) -> None:
        """Read every bound now: one that cannot be used is refused by name."""

    def close(self) -> None:
        """Stop counting refusals into the log and end the doorway's timers."""

    @property
    def unfinished(self) -> int:
        """Connections in the doorway (not through their handshake)."""

    @property
    def served(self) -> int:
        """Connections served (their request let in)."""
