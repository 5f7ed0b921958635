"""What a connection may send after its handshake, and connections that never finish it."""
import time
import unittest

from harness import ServerProcess, SharedServerTestCase
from wire import (HANDSHAKE, HEARTBEAT, NOTIFICATION, PING, REQUEST, RESPONSE, SERVER_INFO,
                  Closed, Connection, connect_tcp_only, handshake_payload, sequence)


def stop_cleanly(test, server):
    code, elapsed = server.stop()
    test.assertEqual(code, 0, server.stderr_text)
    test.assertEqual(server.stderr_text, "")
    return elapsed


class AfterHandshakeTest(SharedServerTestCase):
    def connect(self, name):
        connection = Connection(self.server.port, self.server.ca_path)
        self.addCleanup(connection.close)
        self.assertEqual(connection.handshake(name=name), [HANDSHAKE, RESPONSE, 0, 0])
        return connection

    def test_messages_a_client_must_not_send_close_its_connection(self):
        cases = {
            "second handshake request": handshake_payload(request_id=1),
            "ping request from the client": sequence(PING, REQUEST, 1),
            "notification of command 5": sequence(SERVER_INFO, NOTIFICATION, None),
            "request of an unknown command": sequence(9, REQUEST, 1),
            "request without id": sequence(SERVER_INFO, REQUEST, None),
            "response nobody asked for": sequence(PING, RESPONSE, 5),
            "unknown message type": sequence(HEARTBEAT, 3, None),
            "id that is a text": sequence(SERVER_INFO, REQUEST, "1"),
            "truncated envelope": sequence(SERVER_INFO),
        }
        for case, payload in cases.items():
            with self.subTest(case):
                connection = self.connect(case)
                connection.send_payload(payload)
                self.assertTrue(connection.wait_closed(), "still open")

    def test_heartbeat_with_a_body_is_accepted(self):
        connection = self.connect("beating")
        connection.send(HEARTBEAT, NOTIFICATION, None, "ignored", [1, 2, 3])
        self.assertIn("beating", connection.server_info())

    def test_server_information_request_with_a_body_is_answered(self):
        connection = self.connect("curious")
        self.assertIn("curious", connection.server_info("body", {"a": 1}))


class UnfinishedHandshakeTest(unittest.TestCase):
    def test_silent_connections_are_closed_after_five_seconds_and_never_listed(self):
        # Server information is answered at once beside the silent connection, which is
        # neither listed nor waited for, and is closed when its handshake time is up.
        for case in ("TLS done, no handshake request", "TCP only, no TLS"):
            with self.subTest(case), ServerProcess() as server:
                started = time.monotonic()
                if case.startswith("TCP"):
                    silent = connect_tcp_only(server.port)
                else:
                    silent = Connection(server.port, server.ca_path)
                self.addCleanup(silent.close)
                other = Connection(server.port, server.ca_path)
                self.addCleanup(other.close)
                self.assertEqual(other.handshake(name="other"), [HANDSHAKE, RESPONSE, 0, 0])
                self.assertEqual(other.server_info(timeout=1), ["other"])
                if case.startswith("TLS"):
                    with self.assertRaises(Closed):
                        silent.receive(timeout=7)
                else:
                    silent.settimeout(7)
                    try:
                        self.assertEqual(silent.recv(1), b"")
                    except ConnectionResetError:
                        pass
                self.assertGreater(time.monotonic() - started, 4.5)
                stop_cleanly(self, server)


if __name__ == "__main__":
    unittest.main()
