"""The asyncio client: the operations of `corvane.Client` as coroutines."""
import asyncio
import socket
import time
import uuid as uuid_module

from . import _session, _tls
from .client import DEFAULT_PORT
from .errors import ConnectError, ConnectionClosed, ProtocolError


class AsyncClient:
    """One connection to the server, made by `connect`. Its behaviour and options are those
    of `corvane.Client`. One operation runs at a time; `stop` may be called from any thread
    and from the loop's own."""

    def __init__(self, reader, writer, session, client_uuid, timeout):
        self.client_uuid = client_uuid
        self._reader = reader
        self._writer = writer
        self._session = session
        self._timeout = timeout
        self._loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        self._read = None

    async def server_info(self):
        """As `corvane.Client.server_info`."""
        return await self._await_answer(self._session.server_info(), "the server information")

    async def serve(self):
        """Serves the connection until `stop` is called, then returns. Raises
        ConnectionClosed or ProtocolError when the connection ends."""
        await self._drive(lambda: False, None, stoppable=True)

    def stop(self):
        """Makes the running (or the next) `serve` return; other calls finish."""
        self._loop.call_soon_threadsafe(self._stop.set)

    async def close(self):
        """Ends the connection: the TLS close notification, then the socket."""
        if self._read is not None:
            self._read.cancel()
            self._read = None
        if not self._writer.is_closing():
            self._writer.close()
            try:
                await asyncio.wait_for(self._writer.wait_closed(), 0.5)
            except (OSError, asyncio.TimeoutError):
                pass

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()
        return False

    async def _await_answer(self, request_id, what):
        deadline = time.monotonic() + self._timeout
        await self._drive(lambda: self._session.answered(request_id), deadline, what)
        return self._session.take_answer(request_id)

    async def _drive(self, done, deadline, what=None, stoppable=False):
        """As `Client._drive`."""
        if self._writer.is_closing():
            raise ValueError("the client is closed")
        waits = [asyncio.ensure_future(self._stop.wait())] if stoppable else []
        try:
            while not done():
                data, until = self._session.before_wait(time.monotonic(), deadline, what)
                await self._send(data)
                # One read stays pending across the waits and calls.
                if self._read is None:
                    self._read = asyncio.ensure_future(self._reader.read(65536))
                await asyncio.wait([self._read, *waits], return_when=asyncio.FIRST_COMPLETED,
                                   timeout=max(0.0, until - time.monotonic()))
                if stoppable and self._stop.is_set():
                    self._stop.clear()
                    return
                if self._read.done():
                    read, self._read = self._read, None
                    data = read.result()
                    if not data:
                        raise ConnectionClosed("the server closed the connection")
                    self._session.receive(data, time.monotonic())
            await self._send(self._session.outgoing(time.monotonic()))
        except OSError as error:
            raise ConnectionClosed("the connection broke: %s" % error) from error
        finally:
            for wait in waits:
                wait.cancel()

    async def _send(self, data):
        if not data:
            return
        self._writer.write(data)
        try:
            await asyncio.wait_for(self._writer.drain(), self._timeout)
        except asyncio.TimeoutError:
            raise ProtocolError("the server took nothing of what was sent for %g s"
                                % self._timeout) from None


async def connect(host="localhost", port=DEFAULT_PORT, *, ca_file=None, ca_path=None,
                  server_name=None, name="corvane-python", client_uuid=None, timeout=5.0,
                  heartbeat_interval=_session.HEARTBEAT_INTERVAL,
                  receive_limit=_session.RECEIVE_LIMIT, ssl_context=None):
    """A connected `AsyncClient`; the options are those of `corvane.Client`."""
    client_uuid = uuid_module.uuid4() if client_uuid is None else client_uuid
    session = _session.Session(time.monotonic(), heartbeat_interval, receive_limit)
    # Queued before connecting, so that a name the server would refuse never connects.
    handshake = session.handshake(name, client_uuid)
    context = ssl_context or _tls.client_context(ca_file, ca_path)
    server_name = host if server_name is None else server_name
    loop = asyncio.get_running_loop()
    try:
        raw = await asyncio.wait_for(_tcp_connect(loop, host, port), timeout)
    except (OSError, asyncio.TimeoutError) as error:
        text = "timed out" if isinstance(error, asyncio.TimeoutError) else error.strerror or error
        raise ConnectError("cannot connect to %s port %d: %s" % (host, port, text)) from error
    try:
        # The handshake's own time limit would report its end as an aborted connection.
        reader, writer = await asyncio.wait_for(asyncio.open_connection(
            sock=raw, ssl=context, server_hostname=server_name), timeout)
    except (OSError, asyncio.TimeoutError) as error:
        raw.close()
        raise _tls.handshake_error(error, server_name, timeout) from error
    client = AsyncClient(reader, writer, session, client_uuid, timeout)
    try:
        await client._await_answer(handshake, "the handshake")
        session.restart_timers(time.monotonic())
    except BaseException:
        await client.close()
        raise
    return client


async def _tcp_connect(loop, host, port):
    """A connected TCP socket, tried on each address of `host` in turn."""
    last_error = None
    for family, kind, protocol, _, address in await loop.getaddrinfo(
            host, port, type=socket.SOCK_STREAM):
        sock = socket.socket(family, kind, protocol)
        sock.setblocking(False)
        try:
            await loop.sock_connect(sock, address)
        except OSError as error:
            sock.close()
            last_error = error
            continue
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock
    raise last_error or OSError("no address for %s" % host)
