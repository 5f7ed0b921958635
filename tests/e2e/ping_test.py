"""Earlier connections of one client UUID are pinged before a new one is registered."""
import time
import unittest
import uuid

from harness import ServerProcess
from wire import (HANDSHAKE, PING, REQUEST, RESPONSE, SERVER_INFO, Connection)


class PingTest(unittest.TestCase):
    def setUp(self):
        self.server = ServerProcess()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.client_uuid = uuid.uuid4()

    def tearDown(self):
        code, _ = self.server.stop()
        self.assertEqual(code, 0, self.server.stderr_text)
        self.assertEqual(self.server.stderr_text, "")

    def connect(self, name, client_uuid=None):
        connection = Connection(self.server.port, self.server.ca_path)
        self.addCleanup(connection.close)
        answer = connection.handshake(name=name, client_uuid=client_uuid or self.client_uuid)
        self.assertEqual(answer, [HANDSHAKE, RESPONSE, 0, 0])
        return connection

    def receive_ping(self, connection):
        message = connection.receive_skipping_heartbeats()
        self.assertEqual(message[:2], [PING, REQUEST])
        self.assertEqual(len(message), 3, "a ping has no body")
        return message[2]

    def test_answered_ping_keeps_both_registered(self):
        first = self.connect("first")
        second = self.connect("second")
        request_id = second.request(SERVER_INFO)
        ping_id = self.receive_ping(first)
        # Until the ping is answered the second connection is not registered, so its
        # request stays unanswered.
        with self.assertRaises(TimeoutError):
            second.receive(timeout=0.3)
        first.send(PING, RESPONSE, ping_id, "any body")
        message = second.receive_skipping_heartbeats()
        self.assertEqual(message[:3], [SERVER_INFO, RESPONSE, request_id])
        self.assertCountEqual(message[3], ["first", "second"])
        self.assertCountEqual(first.server_info(), ["first", "second"])

    def test_silent_connection_is_closed_two_seconds_after_its_ping(self):
        first = self.connect("silent")
        # The ping goes out after the second handshake request arrived, so its 2 s end
        # no earlier than 2 s after that request was sent, however late this test reads.
        before_ping = time.monotonic()
        second = self.connect("second")
        request_id = second.request(SERVER_INFO)
        self.receive_ping(first)
        self.assertTrue(first.wait_closed(timeout=8))
        waited = time.monotonic() - before_ping
        self.assertGreaterEqual(waited, 2.0)
        self.assertLess(waited, 6.0)
        message = second.receive_skipping_heartbeats()
        self.assertEqual(message, [SERVER_INFO, RESPONSE, request_id, ["second"]])

    def test_every_registered_connection_of_the_uuid_is_pinged(self):
        first = self.connect("first")
        second = self.connect("second")
        first.send(PING, RESPONSE, self.receive_ping(first))
        self.assertCountEqual(second.server_info(), ["first", "second"])
        self.connect("stranger", uuid.uuid4())
        third = self.connect("third")
        request_id = third.request(SERVER_INFO)
        for earlier in (first, second):
            earlier.send(PING, RESPONSE, self.receive_ping(earlier))
        message = third.receive_skipping_heartbeats()
        self.assertEqual(message[:3], [SERVER_INFO, RESPONSE, request_id])
        self.assertCountEqual(message[3], ["first", "second", "third", "stranger"])

    def test_second_response_to_one_ping_closes_the_connection(self):
        first = self.connect("first")
        self.connect("second")
        ping_id = self.receive_ping(first)
        first.send(PING, RESPONSE, ping_id)
        first.send(PING, RESPONSE, ping_id)
        self.assertTrue(first.wait_closed())


if __name__ == "__main__":
    unittest.main()
