"""Heartbeats and the receive limit in real time: runs for five minutes."""
import time
import unittest

from harness import ServerProcess
from wire import HANDSHAKE, HEARTBEAT, NOTIFICATION, RESPONSE, Closed, Connection


class LongHeartbeatTest(unittest.TestCase):
    def test_silent_client_gets_heartbeats_and_is_closed_after_300_seconds(self):
        with ServerProcess() as server:
            connection = Connection(server.port, server.ca_path)
            self.addCleanup(connection.close)
            self.assertEqual(connection.handshake(name="quiet"), [HANDSHAKE, RESPONSE, 0, 0])
            registered = time.monotonic()
            beats = []
            with self.assertRaises(Closed):
                while True:
                    message = connection.receive(timeout=320)
                    self.assertEqual(message, [HEARTBEAT, NOTIFICATION, None])
                    beats.append(time.monotonic() - registered)
            closed = time.monotonic() - registered
            self.assertIn(len(beats), (4, 5), beats)
            for index, at in enumerate(beats[:4], start=1):
                self.assertAlmostEqual(at, 60 * index, delta=3, msg=beats)
            self.assertAlmostEqual(closed, 300, delta=5)
            # The minute's summary counts it by its cause.
            self.assertIsNotNone(
                server.wait_for_line(r"^In the last minute: .*silent for 300 s 1[,)]", 65),
                server.stdout_lines)
            code, _ = server.stop()
            self.assertEqual(code, 0, server.stderr_text)


if __name__ == "__main__":
    unittest.main()
