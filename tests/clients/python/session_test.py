"""The protocol state of a connection, fed bytes and a clock by hand."""
import io
import unittest
import uuid

import cbor2

from corvane import ProtocolError, escape_for_terminal
from corvane._session import (HANDSHAKE, HEARTBEAT, NOTIFICATION, PING, REQUEST, RESPONSE,
                              SERVER_INFO, Session, decode_names)


def packet(*items, header=None, long_length=False):
    payload = b"".join(cbor2.dumps(item) for item in items)
    if header is None:
        header = bytes([0x56]) + (b"\x19" + len(payload).to_bytes(2, "big") if long_length
                                  else cbor2.dumps(len(payload)))
    return header + payload


def messages(data):
    """The item lists of the packets in `data`, which the client wrote."""
    result = []
    while data:
        assert data[0] == 0x56, data
        length, start = (data[1], 2) if data[1] < 24 else (data[2], 3)
        payload = data[start:start + length]
        decoder = cbor2.CBORDecoder(io.BytesIO(payload))
        items = []
        while decoder.fp.tell() < len(payload):
            items.append(decoder.decode())
        result.append(items)
        data = data[start + length:]
    return result


def handshaken(now=0.0, **options):
    """The protocol core after the answer to its handshake at `now`, and the request it sent."""
    session = Session(now, **options)
    request = session.handshake("me", uuid.UUID(int=7))
    sent = session.outgoing(now)
    session.receive(packet(HANDSHAKE, RESPONSE, request, 0), now)
    assert session.take_answer(request)
    session.restart_timers(now)
    return session, sent


class SessionTest(unittest.TestCase):
    def test_handshake_request_carries_version_name_and_tagged_uuid(self):
        _, sent = handshaken()
        self.assertEqual(sent, bytes.fromhex("56 18 1b 00 00 00 00 00 62 6d 65 d8 25 50")
                         + uuid.UUID(int=7).bytes)

    def test_packets_split_at_every_offset_are_handled_once_whole(self):
        session, _ = handshaken()
        request = session.server_info()
        session.outgoing(0.0)
        stream = (packet(PING, REQUEST, 9) + packet(HEARTBEAT, NOTIFICATION, None)
                  # A longer length form than needed is still a length.
                  + packet(SERVER_INFO, RESPONSE, request, ["a", "b"], long_length=True))
        for cut in range(1, len(stream)):
            with self.subTest(cut=cut):
                session, _ = handshaken()
                request = session.server_info()
                session.outgoing(0.0)
                session.receive(stream[:cut], 1.0)
                self.assertFalse(session.answered(request))
                session.receive(stream[cut:], 1.0)
                self.assertEqual(session.take_answer(request), ["a", "b"])
                self.assertEqual(messages(session.outgoing(1.0)), [[PING, RESPONSE, 9]])

    def test_hostile_input_ends_the_connection(self):
        cases = [
            ("no magic byte", b"\x57\x01\x00"),
            ("length of another major type", b"\x56\x21\x00"),
            ("length with reserved additional information", b"\x56\x1c"),
            ("empty packet", b"\x56\x00"),
            ("packet larger than the server ever sends", b"\x56\x1a\x00\x80\x00\x01"),
            ("envelope that is no CBOR", packet(header=b"\x56\x01") + b"\xff"),
            ("command that is text", packet("4", NOTIFICATION, None)),
            ("negative id", packet(PING, REQUEST, -1)),
            ("request without id", packet(PING, REQUEST, None)),
            ("request other than a ping", packet(SERVER_INFO, REQUEST, 0)),
            ("notification other than a heartbeat", packet(PING, NOTIFICATION, None)),
            ("unknown message type", packet(HEARTBEAT, 3, None)),
            ("answer to a request never made", packet(SERVER_INFO, RESPONSE, 5, [])),
            ("second answer to one request", packet(SERVER_INFO, RESPONSE, 1, [])
             + packet(SERVER_INFO, RESPONSE, 1, [])),
            ("server information that is a map", packet(SERVER_INFO, RESPONSE, 1, {})),
            ("name that is a byte string", packet(SERVER_INFO, RESPONSE, 1, [b"x"])),
            ("list cut short", packet(SERVER_INFO, RESPONSE, 1) + b"\x82\x61a"),
        ]
        for name, data in cases:
            with self.subTest(name):
                session, _ = handshaken()
                session.server_info()
                with self.assertRaises(ProtocolError):
                    session.receive(data, 0.0)

    def test_refused_handshake(self):
        for body in ([1], [], ["0"]):
            with self.subTest(body=body):
                session = Session(0.0)
                request = session.handshake("me", uuid.uuid4())
                with self.assertRaises(ProtocolError):
                    session.receive(packet(HANDSHAKE, RESPONSE, request, *body), 0.0)

    def test_names_are_taken_byte_for_byte(self):
        cases = [
            ("null for a list too large", b"\xf6", None),
            ("definite list", cbor2.dumps(["Zoë", ""]), ["Zoë", ""]),
            ("indefinite list and chunked name", b"\x9f\x7f\x61a\x62bc\xff\x61d\xff",
             ["abc", "d"]),
            ("bytes that are not UTF-8", b"\x81\x63a\xff\xc3", ["a\udcff\udcc3"]),
        ]
        for name, body, names in cases:
            with self.subTest(name):
                self.assertEqual(decode_names(body), names)

    def test_names_escaped_for_a_terminal(self):
        cases = [
            ("plain and non-ASCII text", "Zoë 東京 😀".encode(), "Zoë 東京 😀"),
            ("backslash and named escapes", b"a\\b\nc\td\re", "a\\\\b\\nc\\td\\re"),
            ("other C0 controls and DEL", b"\x00\x1b[2J\x7f", "\\x00\\x1b[2J\\x7f"),
            ("C1 controls, not the character after them", "\x80\x9b\xa0".encode(),
             "\\u0080\\u009b\xa0"),
            ("bidirectional controls, not their neighbours",
             "\u202e\u2066\u061c\u200f\u2065\u206a\u202f".encode(),
             "\\u202e\\u2066\\u061c\\u200f\u2065\u206a\u202f"),
            ("invalid bytes one by one", b"a\x80\xff\xc0\xaf", "a\\x80\\xff\\xc0\\xaf"),
            ("surrogate", b"\xed\xa0\x80", "\\xed\\xa0\\x80"),
            ("cut sequence before a valid one", b"\xe2\x82\xc3\xa4", "\\xe2\\x82ä"),
        ]
        for name, raw, shown in cases:
            with self.subTest(name):
                self.assertEqual(escape_for_terminal(raw.decode("utf-8", "surrogateescape")),
                                 shown)


class TimerTest(unittest.TestCase):
    """The 60 s and 300 s of the protocol, on a clock moved by hand."""

    def test_heartbeat_after_sixty_seconds_in_which_nothing_was_sent(self):
        session, _ = handshaken(now=1000.0)
        self.assertEqual(session.next_timer(), 1060.0)
        session.check_timers(1059.9)
        self.assertEqual(session.outgoing(1059.9), b"")
        session.check_timers(1060.0)
        self.assertEqual(session.outgoing(1060.0), bytes.fromhex("56 03 04 02 f6"))
        # A request sent moves the next heartbeat as a heartbeat does.
        session.server_info()
        session.outgoing(1100.0)
        session.check_timers(1159.9)
        self.assertEqual(session.outgoing(1159.9), b"")
        session.check_timers(1160.0)
        self.assertEqual(messages(session.outgoing(1160.0)), [[HEARTBEAT, NOTIFICATION, None]])

    def test_nothing_received_for_three_hundred_seconds_ends_the_connection(self):
        session, _ = handshaken(now=0.0)
        session.receive(packet(HEARTBEAT, NOTIFICATION, None), 250.0)
        session.check_timers(549.9)
        with self.assertRaisesRegex(ProtocolError, "lost heartbeat"):
            session.check_timers(550.0)

    def test_intervals_are_parameters(self):
        session, _ = handshaken(now=0.0, heartbeat_interval=0.25, receive_limit=1.0)
        session.check_timers(0.25)
        self.assertEqual(messages(session.outgoing(0.25)), [[HEARTBEAT, NOTIFICATION, None]])
        with self.assertRaises(ProtocolError):
            session.check_timers(1.0)
        with self.assertRaises(ValueError):
            Session(0.0, heartbeat_interval=0)


if __name__ == "__main__":
    unittest.main()
