"""An independent client of the server's protocol, built on ssl and cbor2 only.

A packet is the byte 0x56, the payload length as a CBOR unsigned-integer head, and the
payload: a CBOR sequence of command id, message type, id (or null) and the body items.
"""
import io
import socket
import ssl
import time
import uuid

import cbor2

MAGIC = 0x56
REQUEST, RESPONSE, NOTIFICATION = 0, 1, 2
HANDSHAKE, HEARTBEAT, SERVER_INFO, PING = 0, 4, 5, 6


class Closed(Exception):
    """The server closed the connection."""


def frame(payload):
    return bytes([MAGIC]) + cbor2.dumps(len(payload)) + payload


def sequence(*items):
    return b"".join(cbor2.dumps(item) for item in items)


def decode_sequence(payload):
    stream = io.BytesIO(payload)
    decoder = cbor2.CBORDecoder(stream)
    items = []
    while stream.tell() < len(payload):
        items.append(decoder.decode())
    return items


def handshake_payload(request_id=0, name="client", client_uuid=None, version=0, second=0):
    client_uuid = uuid.uuid4() if client_uuid is None else client_uuid
    return sequence(HANDSHAKE, REQUEST, request_id, version, second, name, client_uuid)


def split_frames(data):
    """The payloads of the whole frames in `data`, which must end with a whole frame."""
    payloads = []
    while data:
        if data[0] != MAGIC or data[1] >> 5 != 0 or (data[1] & 0x1F) > 27:
            raise AssertionError("not a frame: %r" % data[:10])
        info = data[1] & 0x1F
        size = 0 if info < 24 else 1 << (info - 24)
        length = info if info < 24 else int.from_bytes(data[2:2 + size], "big")
        start = 2 + size
        if len(data) < start + length:
            raise AssertionError("truncated frame")
        payloads.append(data[start:start + length])
        data = data[start + length:]
    return payloads


class Connection:
    """One TLS connection to the server. Not thread-safe; one test thread drives it."""

    def __init__(self, port, ca_path, host="127.0.0.1", server_name="localhost", timeout=10.0,
                 receive_buffer=None, source=None):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.load_verify_locations(cafile=str(ca_path))
        raw = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer is not None:
            # Before connecting, so that the window the server sees stays this small.
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if source is not None:
            # Another loopback address (127.0.0.2, say) stands for another host.
            raw.bind((source, 0))
        raw.settimeout(timeout)
        try:
            raw.connect((host, port))
        except OSError:
            raw.close()
            raise
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = context.wrap_socket(raw, server_hostname=server_name)
        # What sends wait at most; a receive waits for its own deadline and then puts it back.
        self.timeout = timeout
        self.next_id = 0
        self._buffer = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def send_payload(self, payload):
        self.sock.sendall(frame(payload))

    def send(self, *items):
        self.send_payload(sequence(*items))

    def request(self, command, *body):
        request_id = self.next_id
        self.next_id += 1
        self.send(command, REQUEST, request_id, *body)
        return request_id

    def handshake(self, name="client", client_uuid=None, second=0):
        """Sends the handshake request and returns the server's answer as items."""
        request_id = self.next_id
        self.next_id += 1
        self.send_payload(handshake_payload(request_id, name, client_uuid, second=second))
        return self.receive()

    def _fill(self, count, deadline):
        while len(self._buffer) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no data from the server in time")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                raise TimeoutError("no data from the server in time") from None
            except (ConnectionResetError, BrokenPipeError, ssl.SSLEOFError):
                raise Closed() from None
            except ssl.SSLError as error:
                raise Closed() from error
            finally:
                self.sock.settimeout(self.timeout)
            if not chunk:
                raise Closed()
            self._buffer += chunk

    def _take(self, count):
        data, self._buffer = self._buffer[:count], self._buffer[count:]
        return data

    def receive_payload(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        self._fill(2, deadline)
        head = self._take(2)
        if head[0] != MAGIC:
            raise AssertionError("frame without magic byte: %r" % head)
        info = head[1] & 0x1F
        if head[1] >> 5 != 0 or info > 27:
            raise AssertionError("frame length is not an unsigned integer: %r" % head)
        if info < 24:
            length = info
        else:
            size = 1 << (info - 24)
            self._fill(size, deadline)
            length = int.from_bytes(self._take(size), "big")
        self._fill(length, deadline)
        return self._take(length)

    def receive(self, timeout=10.0):
        """The next message as a list of items: command, type, id, body..."""
        return decode_sequence(self.receive_payload(timeout))

    def receive_skipping_heartbeats(self, timeout=10.0, answer_pings=False):
        deadline = time.monotonic() + timeout
        while True:
            message = self.receive(max(0.0, deadline - time.monotonic()))
            if message[:2] == [HEARTBEAT, NOTIFICATION]:
                continue
            if answer_pings and message[:2] == [PING, REQUEST]:
                self.send(PING, RESPONSE, message[2])
                continue
            return message

    def server_info(self, *body, timeout=10.0, answer_pings=True):
        """Asks for the connected client names and returns them."""
        request_id = self.request(SERVER_INFO, *body)
        message = self.receive_skipping_heartbeats(timeout, answer_pings)
        if message[:3] != [SERVER_INFO, RESPONSE, request_id] or len(message) != 4:
            raise AssertionError("unexpected answer to server information: %r" % message)
        return message[3]

    def wait_closed(self, timeout=10.0):
        """True when the server closes the connection within timeout; messages are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                self.receive_payload(left)
            except Closed:
                return True
            except TimeoutError:
                return False


def connect_tcp_only(port, host="127.0.0.1"):
    """A TCP connection that never starts TLS."""
    return socket.create_connection((host, port), timeout=10.0)
