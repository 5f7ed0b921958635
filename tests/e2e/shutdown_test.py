"""Shutdown with clients in every phase of their connection."""
import unittest
import uuid

from harness import SHUTDOWN_TEXT, ServerProcess
from wire import HANDSHAKE, PING, REQUEST, RESPONSE, Connection, connect_tcp_only


class ShutdownTest(unittest.TestCase):
    def test_stop_with_clients_in_every_phase_ends_promptly_and_cleanly(self):
        with ServerProcess() as server:
            shared_uuid = uuid.uuid4()
            in_tls_handshake = connect_tcp_only(server.port)
            self.addCleanup(in_tls_handshake.close)
            waiting_for_handshake = Connection(server.port, server.ca_path)
            self.addCleanup(waiting_for_handshake.close)
            pinged = Connection(server.port, server.ca_path)
            self.addCleanup(pinged.close)
            self.assertEqual(pinged.handshake(name="pinged", client_uuid=shared_uuid),
                             [HANDSHAKE, RESPONSE, 0, 0])
            in_ping_wait = Connection(server.port, server.ca_path)
            self.addCleanup(in_ping_wait.close)
            self.assertEqual(in_ping_wait.handshake(name="waiting", client_uuid=shared_uuid),
                             [HANDSHAKE, RESPONSE, 0, 0])
            self.assertEqual(pinged.receive_skipping_heartbeats()[:2], [PING, REQUEST])
            in_main_loop = Connection(server.port, server.ca_path)
            self.addCleanup(in_main_loop.close)
            in_main_loop.handshake(name="looping")

            code, elapsed = server.stop()
            self.assertEqual(code, 0, server.stderr_text)
            self.assertEqual(server.stderr_text, "")
            self.assertIn(SHUTDOWN_TEXT, server.stdout_lines)
            # The ping's own 2 s must not be what ends the wait.
            self.assertLess(elapsed, 1.5)
            for connection in (waiting_for_handshake, pinged, in_ping_wait, in_main_loop):
                self.assertTrue(connection.wait_closed(timeout=1))


if __name__ == "__main__":
    unittest.main()
