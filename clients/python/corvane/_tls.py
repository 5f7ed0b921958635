import ssl

from .errors import ConnectionClosed, TlsError

# OpenSSL's X509_V_ERR_HOSTNAME_MISMATCH and X509_V_ERR_IP_ADDRESS_MISMATCH.
_NAME_MISMATCH = (62, 64)


def client_context(ca_file=None, ca_path=None):
    """TLS 1.3 with the server's certificate verified: against the CA certificates in
    `ca_file` (PEM) or the directory `ca_path` when given, else the system's trust store."""
    context = ssl.create_default_context(cafile=ca_file, capath=ca_path)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    return context


def handshake_error(error, server_name, timeout):
    """The error to raise for an OSError of the TLS handshake."""
    if isinstance(error, ssl.SSLCertVerificationError):
        if error.verify_code in _NAME_MISMATCH:
            return TlsError("the server's certificate is not valid for the name %r (the "
                            "server name chooses the name checked)" % server_name)
        return TlsError("the server's certificate is not trusted: %s" % error.verify_message)
    if isinstance(error, (ssl.SSLEOFError, ConnectionError)):
        return ConnectionClosed("the server closed the connection during the TLS handshake")
    if isinstance(error, TimeoutError):
        return TlsError("no TLS handshake within %g s" % timeout)
    return TlsError(str(error))
