"""The protocol handshake, spoken by the independent client."""
import unittest
import uuid

import cbor2

from harness import SharedServerTestCase
from wire import (HANDSHAKE, REQUEST, RESPONSE, SERVER_INFO, Closed, Connection,
                  handshake_payload, sequence)


class HandshakeTest(SharedServerTestCase):
    def connect(self):
        connection = Connection(self.server.port, self.server.ca_path)
        self.addCleanup(connection.close)
        return connection

    def test_handshake_is_answered_with_the_request_id_and_zero(self):
        connection = self.connect()
        connection.send_payload(handshake_payload(request_id=7, name="alpha"))
        self.assertEqual(connection.receive(), [HANDSHAKE, RESPONSE, 7, 0])
        self.assertIn("alpha", connection.server_info())

    def test_second_unsigned_integer_is_not_examined(self):
        for second in (0, 1, 2**64 - 1):
            with self.subTest(second=second):
                connection = self.connect()
                self.assertEqual(connection.handshake(name="any", second=second),
                                 [HANDSHAKE, RESPONSE, 0, 0])

    def test_empty_client_name_is_accepted(self):
        connection = self.connect()
        self.assertEqual(connection.handshake(name=""), [HANDSHAKE, RESPONSE, 0, 0])
        self.assertIn("", connection.server_info())

    def test_name_of_255_bytes_of_utf8_is_answered_and_listed(self):
        name = "\u00e4" * 126 + "\u20ac"
        self.assertEqual(len(name.encode()), 255)
        connection = self.connect()
        self.assertEqual(connection.handshake(name=name), [HANDSHAKE, RESPONSE, 0, 0])
        self.assertIn(name, connection.server_info())

    def test_items_after_the_uuid_are_ignored(self):
        connection = self.connect()
        connection.send_payload(handshake_payload(name="extra") + cbor2.dumps([1, "x"]))
        self.assertEqual(connection.receive(), [HANDSHAKE, RESPONSE, 0, 0])

    def test_bad_first_messages_close_the_connection_without_an_answer(self):
        some_uuid = uuid.uuid4()
        cases = {
            "protocol version 1": handshake_payload(version=1),
            "server information instead of the handshake": sequence(SERVER_INFO, REQUEST, 0),
            "handshake without id": sequence(HANDSHAKE, REQUEST, None, 0, 0, "x", some_uuid),
            "plain byte string instead of tag 37": sequence(HANDSHAKE, REQUEST, 0, 0, 0, "x",
                                                            some_uuid.bytes),
            "other tag before the uuid": sequence(HANDSHAKE, REQUEST, 0, 0, 0, "x")
            + cbor2.dumps(cbor2.CBORTag(38, some_uuid.bytes)),
            "uuid missing": sequence(HANDSHAKE, REQUEST, 0, 0, 0, "x"),
            "name of the wrong type": sequence(HANDSHAKE, REQUEST, 0, 0, 0, 17, some_uuid),
            "negative protocol version": sequence(HANDSHAKE, REQUEST, 0, -1, 0, "x", some_uuid),
            "name of 256 bytes": handshake_payload(name="\u00e4" * 128),
            "name that is not UTF-8 (overlong '/')": sequence(HANDSHAKE, REQUEST, 0, 0, 0)
            + b"\x62\xc0\xaf" + cbor2.dumps(some_uuid),
        }
        for case, payload in cases.items():
            with self.subTest(case):
                connection = self.connect()
                connection.send_payload(payload)
                with self.assertRaises(Closed):
                    message = connection.receive()
                    self.fail("answered with %r" % message)


if __name__ == "__main__":
    unittest.main()
