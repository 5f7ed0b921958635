"""A client that stops reading is disconnected once its output has not moved for 60 s.

Real time: over a minute. Labelled long, so `ctest -LE long` leaves it out.
"""
import select
import time
import unittest

from attackers import Flooder, connect_idle
from harness import SharedServerTestCase


class StalledReaderTest(SharedServerTestCase):
    def test_client_that_never_reads_is_disconnected_after_sixty_seconds_of_stalled_output(self):
        # Large answers, so that the server's output backs up as soon as it stops reading;
        # with small ones it would first answer everything waiting in its socket buffers.
        for connection in connect_idle(self.server, 50):
            self.addCleanup(connection.close)
        flooder = Flooder(self.server, name="stalled")
        self.addCleanup(flooder.stop)
        flooder.start()
        self.assertTrue(flooder.pushed_back.wait(30), "the server never pushed back")
        pushed_back = time.monotonic()
        # Its unread answers keep the socket readable; the server's close shows as a hang-up.
        waiter = select.poll()
        waiter.register(flooder.connection.sock.fileno(), select.POLLRDHUP | select.POLLHUP)
        self.assertTrue(waiter.poll(70_000), "still connected 70 s after the push-back")
        self.assertGreater(time.monotonic() - pushed_back, 50, "disconnected too early")
        # The minute's summary counts it by its cause.
        self.assertIsNotNone(
            self.server.wait_for_line(r"^In the last minute: .*output not read for 60 s 1[,)]", 65),
            self.server.stdout_lines)


if __name__ == "__main__":
    unittest.main()
