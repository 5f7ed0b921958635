"""The protocol of one connection without its I/O: bytes in, bytes out, and its timers.

A packet is the byte 0x56, the payload's length as the head of a CBOR unsigned integer, and
the payload: a CBOR sequence of command, message type, request id (null in a
notification) and the body's items.
"""
import io
import uuid as uuid_module

import cbor2

from .errors import ProtocolError

MAGIC = 0x56
REQUEST, RESPONSE, NOTIFICATION = 0, 1, 2
HANDSHAKE, HEARTBEAT, SERVER_INFO, PING = 0, 4, 5, 6
PROTOCOL_VERSION = 0
MAX_NAME_BYTES = 255
# The server sends no packet larger than this; a larger announced length is no packet of its.
MAX_PACKET = 8 * 1024 * 1024
HEARTBEAT_INTERVAL = 60.0
RECEIVE_LIMIT = 300.0


def encode_name(name):
    """The client name as the server takes it: at most 255 bytes of UTF-8."""
    try:
        encoded = name.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("the client name is not valid Unicode text") from None
    if len(encoded) > MAX_NAME_BYTES:
        raise ValueError("the client name is %d bytes long in UTF-8, more than %d"
                         % (len(encoded), MAX_NAME_BYTES))
    return encoded


def frame(*items):
    payload = b"".join(cbor2.dumps(item) for item in items)
    return bytes([MAGIC]) + cbor2.dumps(len(payload)) + payload


def _head(data, offset):
    """(major type, argument, offset after the head) of the CBOR item at offset; the
    argument is None for an indefinite length."""
    if offset >= len(data):
        raise ProtocolError("server information is truncated")
    initial = data[offset]
    major, info = initial >> 5, initial & 0x1F
    if info < 24:
        return major, info, offset + 1
    if info == 31:
        return major, None, offset + 1
    if info > 27:
        raise ProtocolError("server information holds a malformed item")
    size = 1 << (info - 24)
    end = offset + 1 + size
    if end > len(data):
        raise ProtocolError("server information is truncated")
    return major, int.from_bytes(data[offset + 1:end], "big"), end


def _text(data, offset):
    """A CBOR text string at offset, as its bytes, and the offset after it."""
    major, length, offset = _head(data, offset)
    if major != 3:
        raise ProtocolError("server information holds a name that is not a text string")
    if length is not None:
        if offset + length > len(data):
            raise ProtocolError("server information is truncated")
        return data[offset:offset + length], offset + length
    chunks = []
    while offset < len(data) and data[offset] != 0xFF:
        major, length, offset = _head(data, offset)
        if major != 3 or length is None or offset + length > len(data):
            raise ProtocolError("server information holds a malformed name")
        chunks.append(data[offset:offset + length])
        offset += length
    if offset >= len(data):
        raise ProtocolError("server information is truncated")
    return b"".join(chunks), offset + 1


def decode_names(body):
    """The names of a server-information answer, or None for the answer that is null because
    the list would not fit a packet. The names are taken byte for byte: bytes that are not
    UTF-8 become surrogate escapes, as os.fsdecode makes them."""
    if body[:1] == b"\xf6":
        return None
    major, count, offset = _head(body, 0)
    if major != 4:
        raise ProtocolError("server information is neither a list nor null")
    names = []
    while len(names) != count:
        if count is None:
            if offset >= len(body):
                raise ProtocolError("server information is truncated")
            if body[offset] == 0xFF:
                break
        name, offset = _text(body, offset)
        names.append(name.decode("utf-8", "surrogateescape"))
    return names


class Session:
    """One connection's messages and timers. `receive` takes the bytes that arrived,
    `outgoing` gives the bytes to send; times are readings of one monotonic clock, in
    seconds, passed in by the caller. Not thread-safe."""

    def __init__(self, now, heartbeat_interval=HEARTBEAT_INTERVAL, receive_limit=RECEIVE_LIMIT):
        if heartbeat_interval <= 0 or receive_limit <= 0:
            raise ValueError("the heartbeat interval and the receive limit must be positive")
        self._heartbeat_interval = heartbeat_interval
        self._receive_limit = receive_limit
        self._input = bytearray()
        self._output = bytearray()
        self._next_id = 0
        # Request id -> the kind of answer awaited, then the decoded answer.
        self._awaited = {}
        self._answers = {}
        self.restart_timers(now)

    def restart_timers(self, now):
        self._next_heartbeat = now + self._heartbeat_interval
        self._receive_deadline = now + self._receive_limit

    def _request(self, command, *body):
        request_id = self._next_id
        self._next_id += 1
        self._awaited[request_id] = command
        self._output += frame(command, REQUEST, request_id, *body)
        return request_id

    def handshake(self, name, client_uuid):
        """Queues the handshake request; returns its id."""
        if not isinstance(client_uuid, uuid_module.UUID):
            raise TypeError("the client UUID must be a uuid.UUID")
        encode_name(name)
        return self._request(HANDSHAKE, PROTOCOL_VERSION, 0, name, client_uuid)

    def server_info(self):
        """Queues a server-information request; returns its id."""
        return self._request(SERVER_INFO)

    def answered(self, request_id):
        return request_id in self._answers

    def take_answer(self, request_id):
        return self._answers.pop(request_id)

    def next_timer(self):
        """When `check_timers` has something to do next."""
        return min(self._next_heartbeat, self._receive_deadline)

    def check_timers(self, now):
        """Queues a heartbeat when nothing was sent for the interval; raises ProtocolError
        when nothing arrived for the receive limit."""
        if now >= self._receive_deadline:
            raise ProtocolError("lost heartbeat with the server: nothing received for %g s"
                                % self._receive_limit)
        if now >= self._next_heartbeat and not self._output:
            self._output += frame(HEARTBEAT, NOTIFICATION, None)

    def before_wait(self, now, deadline=None, what=None):
        """The bytes to send before the next wait, and when that wait ends at the latest.
        Raises ProtocolError when `deadline`, the time limit of the answer to `what`, or the
        receive limit has passed."""
        if deadline is not None and now >= deadline:
            raise ProtocolError("no answer to %s in time" % what)
        self.check_timers(now)
        data = self.outgoing(now)
        until = self.next_timer()
        return data, until if deadline is None else min(until, deadline)

    def outgoing(self, now):
        """The bytes to send now; taking them counts as sending, for the heartbeat."""
        data = bytes(self._output)
        if data:
            self._output.clear()
            self._next_heartbeat = now + self._heartbeat_interval
        return data

    def receive(self, data, now):
        """Takes bytes from the server; handles every whole packet among them."""
        self._input += data
        while True:
            payload = self._take_packet()
            if payload is None:
                return
            self._receive_deadline = now + self._receive_limit
            self._dispatch(payload)

    def _take_packet(self):
        data = self._input
        if len(data) < 2:
            return None
        if data[0] != MAGIC:
            raise ProtocolError("the server sent a packet that does not start with 0x56")
        major, info = data[1] >> 5, data[1] & 0x1F
        if major != 0 or info > 27:
            raise ProtocolError("the server sent a packet with a malformed length")
        size = 0 if info < 24 else 1 << (info - 24)
        if len(data) < 2 + size:
            return None
        length = info if info < 24 else int.from_bytes(data[2:2 + size], "big")
        if length == 0 or length > MAX_PACKET:
            raise ProtocolError("the server sent a packet of %d bytes" % length)
        end = 2 + size + length
        if len(data) < end:
            return None
        payload = bytes(data[2 + size:end])
        del data[:end]
        return payload

    def _dispatch(self, payload):
        stream = io.BytesIO(payload)
        try:
            decoder = cbor2.CBORDecoder(stream)
            command, kind, request_id = decoder.decode(), decoder.decode(), decoder.decode()
        except (cbor2.CBORDecodeError, EOFError) as error:
            raise ProtocolError("the server sent a malformed message: %s" % error) from None
        if not (type(command) is int and type(kind) is int
                and (request_id is None or type(request_id) is int and request_id >= 0)):
            raise ProtocolError("the server sent a malformed message envelope")
        body = payload[stream.tell():]
        if kind == REQUEST:
            if command != PING or request_id is None:
                raise ProtocolError("unexpected request %d from the server" % command)
            self._output += frame(PING, RESPONSE, request_id)
        elif kind == RESPONSE:
            awaited = self._awaited.pop(request_id, None)
            if awaited is None:
                raise ProtocolError("the server answered request %s, which was not asked"
                                    % request_id)
            self._answers[request_id] = self._decode_answer(awaited, body)
        elif kind == NOTIFICATION:
            if command != HEARTBEAT:
                raise ProtocolError("unexpected notification %d from the server" % command)
        else:
            raise ProtocolError("the server sent a message of unknown type %d" % kind)

    @staticmethod
    def _decode_answer(command, body):
        if command == SERVER_INFO:
            return decode_names(body)
        try:
            result = cbor2.loads(body)
        except (cbor2.CBORDecodeError, EOFError):
            result = None
        if result != 0 or type(result) is not int:
            raise ProtocolError("the server refused the handshake")
        return True
