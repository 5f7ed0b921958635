"""The failures of a connection to the server. Each is a `corvane.Error`."""


class Error(Exception):
    """A connection to the server failed."""


class ConnectError(Error):
    """The TCP connection could not be made: refused, unreachable, unknown host, timed out."""


class TlsError(Error):
    """The TLS handshake failed: the server's certificate was not trusted, or TLS broke."""


class ProtocolError(Error):
    """The server broke the protocol, or did not answer in time."""


class ConnectionClosed(Error):
    """The server closed the connection (or it broke, which looks the same from here)."""
