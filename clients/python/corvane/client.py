"""The blocking client: one connection, driven by the calling thread."""
import select
import socket
import ssl
import time
import uuid as uuid_module

from . import _session, _tls
from .errors import ConnectError, ConnectionClosed, ProtocolError

DEFAULT_PORT = 39344


class Client:
    """One connection to the server. Constructing it connects and completes the TLS and
    protocol handshakes; `close` (or leaving a `with` block) ends it.

    While a call drives the connection (`server_info`, `serve`), the server's pings are
    answered, a heartbeat goes out after `heartbeat_interval` seconds in which nothing was
    sent, and a server from which nothing arrived for `receive_limit` seconds ends the
    connection (ProtocolError). Between calls nothing is read: a client that leaves its
    connection alone longer than 2 s misses the ping that the server sends when another
    connection of its client UUID arrives, and loses the connection.

    The server's certificate is verified against `ca_file` or `ca_path` when one is given,
    else against the system's trust store, for `server_name` (default: `host`). `timeout`
    bounds the TCP connect, the TLS handshake, the protocol handshake and each answer.
    Not thread-safe, except `stop`, which any thread may call."""

    def __init__(self, host="localhost", port=DEFAULT_PORT, *, ca_file=None, ca_path=None,
                 server_name=None, name="corvane-python", client_uuid=None, timeout=5.0,
                 heartbeat_interval=_session.HEARTBEAT_INTERVAL,
                 receive_limit=_session.RECEIVE_LIMIT, ssl_context=None):
        self.client_uuid = uuid_module.uuid4() if client_uuid is None else client_uuid
        self._timeout = timeout
        self._stopping = False
        self._session = _session.Session(time.monotonic(), heartbeat_interval, receive_limit)
        # Queued before connecting, so that a name the server would refuse never connects.
        handshake = self._session.handshake(name, self.client_uuid)
        context = ssl_context or _tls.client_context(ca_file, ca_path)
        server_name = host if server_name is None else server_name
        try:
            raw = socket.create_connection((host, port), timeout=timeout)
        except OSError as error:
            raise ConnectError("cannot connect to %s port %d: %s"
                               % (host, port, error.strerror or error)) from error
        try:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._sock = context.wrap_socket(raw, server_hostname=server_name)
        except OSError as error:
            raw.close()
            raise _tls.handshake_error(error, server_name, timeout) from error
        self._sock.setblocking(False)
        # stop() wakes the wait of the driving thread through this pair.
        self._wake_reader, self._wake_writer = socket.socketpair()
        self._wake_writer.setblocking(False)
        try:
            self._await_answer(handshake, "the handshake")
            self._session.restart_timers(time.monotonic())
        except BaseException:
            self.close()
            raise

    def server_info(self):
        """The names of the clients connected to the server, this one included; None when
        the list would not fit a packet (tens of thousands of clients). Bytes of a name that
        are not UTF-8 come as surrogate escapes."""
        return self._await_answer(self._session.server_info(), "the server information")

    def serve(self):
        """Serves the connection until `stop` is called, then returns. Raises
        ConnectionClosed or ProtocolError when the connection ends."""
        self._drive(lambda: False, None, stoppable=True)

    def stop(self):
        """Makes the running (or the next) `serve` return; other calls finish. Any thread
        may call it."""
        self._stopping = True
        try:
            self._wake_writer.send(b"\0")
        except (BlockingIOError, OSError):
            pass  # a wake-up is already pending, or the client is closed

    def close(self):
        """Ends the connection: the TLS close notification, then the socket."""
        sock, self._sock = getattr(self, "_sock", None), None
        if sock is not None:
            try:
                sock.settimeout(0.5)
                sock.unwrap()
            except (OSError, ValueError):
                pass
            sock.close()
        for end in ("_wake_reader", "_wake_writer"):
            if hasattr(self, end):
                getattr(self, end).close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _await_answer(self, request_id, what):
        deadline = time.monotonic() + self._timeout
        self._drive(lambda: self._session.answered(request_id), deadline, what)
        return self._session.take_answer(request_id)

    def _drive(self, done, deadline, what=None, stoppable=False):
        """Drives the connection until done() holds, or a stop() when `stoppable`.
        ProtocolError when the deadline passes first."""
        if self._sock is None:
            raise ValueError("the client is closed")
        try:
            while not done():
                data, until = self._session.before_wait(time.monotonic(), deadline, what)
                self._send(data)
                if self._sock.pending() == 0:
                    readable, _, _ = select.select([self._sock, self._wake_reader], [], [],
                                                   max(0.0, until - time.monotonic()))
                    if self._wake_reader in readable:
                        self._wake_reader.recv(64)
                    if self._stopping and stoppable:
                        self._stopping = False
                        return
                    if self._sock not in readable:
                        continue
                self._receive()
            # A ping answered in the packet that completed the call goes out now.
            self._send(self._session.outgoing(time.monotonic()))
        except OSError as error:
            raise ConnectionClosed("the connection broke: %s" % error) from error

    def _receive(self):
        try:
            data = self._sock.recv(65536)
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return  # a TLS record is not complete yet, or it held no data
        if not data:
            raise ConnectionClosed("the server closed the connection")
        self._session.receive(data, time.monotonic())

    def _send(self, data):
        if not data:
            return
        self._sock.settimeout(self._timeout)
        try:
            self._sock.sendall(data)
        except TimeoutError:
            raise ProtocolError("the server took nothing of what was sent for %g s"
                                % self._timeout) from None
        finally:
            self._sock.setblocking(False)


def connect(host="localhost", port=DEFAULT_PORT, **options):
    """A connected `Client`; see it for the options."""
    return Client(host, port, **options)
