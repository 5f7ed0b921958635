"""A client of the Corvane server: the TLS connection, the handshake, server information,
and serving the connection (answering pings, sending heartbeats) until stopped.

`connect` gives a blocking `Client`; `corvane.aio.connect` an asyncio `AsyncClient`.
"""
from .client import DEFAULT_PORT, Client, connect
from .errors import ConnectError, ConnectionClosed, Error, ProtocolError, TlsError
from .text import escape_for_terminal

__all__ = ["DEFAULT_PORT", "Client", "connect", "ConnectError", "ConnectionClosed", "Error",
           "ProtocolError", "TlsError", "escape_for_terminal"]
