"""What a client has been sent and not read: the bytes its connection's socket still holds on
the gateway's side, and, for a client on this host, those waiting in its own socket for it to
read (the system's socket diagnostics find its socket by the connection's addresses). A client
elsewhere counts as reading what its system took: only its refusal to take more shows."""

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
_HEADER = struct.Struct("=IHHII")


def _address(family: int, host: str) -> bytes:
    packed = socket.inet_pton(family, host)
    return packed + bytes(16 - len(packed))


def peerQueue(sock: socket.socket) -> int:
    """Bytes waiting in the peer's socket for its program to read, when the peer is a socket of
    this host; 0 when it is not (or the system does not tell)."""
    try:
        ours, theirs = sock.getsockname(), sock.getpeername()
    except OSError:
        return 0
    family = sock.family
    if family not in (socket.AF_INET, socket.AF_INET6):
        return 0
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
        return 0
    if len(answer) < _HEADER.size + 76:
        return 0
    _, kind, _, _, _ = _HEADER.unpack_from(answer)
    if kind != _BY_FAMILY:  # an error: no such socket here
        return 0
    # inet_diag_msg: family, state, timer, retrans (4), the ident (48), expires (4), then rqueue.
    (queued,) = struct.unpack_from("=I", answer, _HEADER.size + 4 + 48 + 4)
    return queued


def ownQueue(sock: socket.socket) -> int:
    """Bytes the socket holds that its peer's system has not yet acknowledged."""
    held = array.array("i", [0])
    try:
        fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, held)
    except OSError:
        return 0
    return held[0]


def unread(sock: socket.socket | None, buffered: int) -> int:
    """What a client has not read of what it was sent: `buffered` (what the gateway's writer
    holds for it), what its socket holds, and what waits in the peer's socket on this host."""
    if sock is None:
        return buffered
    return buffered + ownQueue(sock) + peerQueue(sock)
