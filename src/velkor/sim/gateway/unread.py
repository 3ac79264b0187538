"""What a client has been sent and not read: the bytes its connection's socket still holds on
the gateway's side, and, for a client on this host, those waiting in its own socket for it to
read (the system's socket diagnostics find its socket by the connection's addresses). A client
elsewhere counts as reading what its system took: only its refusal to take more shows.

Of a client on this host, the gateway's socket counts only what it has not sent yet: bytes sent
and waiting in the client's socket are not acknowledged while its window is full (a client that
reads into a small buffer, as the terminal does), and counted on both sides they once made a
client that read all it was sent seem to leave tens of kilobytes more than it had been sent in a
while, so that it was taken for one that had read nothing since."""

from __future__ import annotations

import array
import fcntl
import socket
import struct
import termios

_SOCK_DIAG = 4  # NETLINK_SOCK_DIAG
_BY_FAMILY = 20  # SOCK_DIAG_BY_FAMILY
_REQUEST = 1  # NLM_F_REQUEST
_NO_COOKIE = 0xFFFFFFFF
_UNSENT = 0x894B  # SIOCOUTQNSD: bytes of a socket not yet sent
_HEADER = struct.Struct("=IHHII")


def _address(family: int, host: str) -> bytes:
    packed = socket.inet_pton(family, host)
    return packed + bytes(16 - len(packed))


def peerQueue(sock: socket.socket) -> int | None:
    """Bytes waiting in the peer's socket for its program to read, when the peer is a socket of
    this host; None when it is not (or the system does not tell)."""
    try:
        ours, theirs = sock.getsockname(), sock.getpeername()
    except OSError:
        return None
    family = sock.family
    if family not in (socket.AF_INET, socket.AF_INET6):
        return None
    # The peer's socket: its own address as the source, ours as the destination.
    ident = (
        struct.pack(">HH", theirs[1], ours[1])
        + _address(family, theirs[0])
        + _address(family, ours[0])
        + struct.pack("=III", 0, _NO_COOKIE, _NO_COOKIE)
    )
    request = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF) + ident
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, _SOCK_DIAG) as diag:
            diag.settimeout(0.1)
            diag.send(
                _HEADER.pack(_HEADER.size + len(request), _BY_FAMILY, _REQUEST, 1, 0) + request
            )
            answer = diag.recv(4096)
    except OSError:
        return None
    if len(answer) < _HEADER.size + 76:
        return None
    _, kind, _, _, _ = _HEADER.unpack_from(answer)
    if kind != _BY_FAMILY:  # an error: no such socket here
        return None
    # inet_diag_msg: family, state, timer, retrans (4), the ident (48), expires (4), then rqueue.
    (queued,) = struct.unpack_from("=I", answer, _HEADER.size + 4 + 48 + 4)
    return queued


def ownQueue(sock: socket.socket, request: int = termios.TIOCOUTQ) -> int:
    """Bytes the socket holds that its peer's system has not yet acknowledged (with `_UNSENT`
    as the request: those it has not sent yet)."""
    held = array.array("i", [0])
    try:
        fcntl.ioctl(sock.fileno(), request, held)
    except OSError:
        return 0
    return held[0]


def unread(sock: socket.socket | None, buffered: int) -> int:
    """What a client has not read of what it was sent: `buffered` (what the gateway's writer
    holds for it) and what its socket holds; of a client on this host, what its socket has not
    sent and what waits in the client's socket, each byte once."""
    if sock is None:
        return buffered
    theirs = peerQueue(sock)
    if theirs is None:
        return buffered + ownQueue(sock)
    return buffered + ownQueue(sock, _UNSENT) + theirs
