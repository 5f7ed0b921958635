"""The opt-in connection log and the summary written at the stop, read from the console."""
import re
import time
import unittest
import uuid

from harness import SHUTDOWN_TEXT, ServerProcess
from wire import HANDSHAKE, RESPONSE, Connection, connect_tcp_only

ENDED = re.compile(r"^Connection from (\S+)( of the client .*)? ended after \d+\.\d{3} s: (.*)\.$")
# A warning: on standard error.
SUPPRESSED = re.compile(r"^(\d+) connection log lines? suppressed", re.MULTILINE)


def fail_tls(port):
    """A connection that speaks no TLS; returns once the server has closed it."""
    sock = connect_tcp_only(port)
    try:
        sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
        sock.settimeout(10)
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass
    finally:
        sock.close()


class ConnectionLogTest(unittest.TestCase):
    def test_all_names_each_connection_and_the_stop_sums_up_the_partial_minute(self):
        client_uuid = uuid.uuid4()
        with ServerProcess(settings={"connectionLog": "all"}) as server:
            with Connection(server.port, server.ca_path) as client:
                # A line feed in the name must not start a line of its own.
                self.assertEqual(client.handshake(name="sensor\n7", client_uuid=client_uuid),
                                 [HANDSHAKE, RESPONSE, 0, 0])
            closed = server.wait_for_line(ENDED, 10)
            fail_tls(server.port)
            failed = server.wait_for_line(ENDED, 10)
            code, _ = server.stop()
        self.assertEqual(code, 0, server.stderr_text)
        self.assertRegex(closed, r'^Connection from 127\.0\.0\.1 of the client "sensor\\n7" %s '
                         r'ended after \d+\.\d{3} s: the client closed\.$' % client_uuid)
        self.assertRegex(failed, r"^Connection from 127\.0\.0\.1 ended after \d+\.\d{3} s: "
                         r"TLS handshake failed\.$")
        self.assertEqual(server.stdout_lines[-2:], [
            "Until the stop: 2 connections accepted, 1 client registered, 2 connections ended "
            "(the client closed 1, TLS handshake failed 1). Most from: TLS handshake failed: "
            "127.0.0.1 (1).",
            SHUTDOWN_TEXT])

    def test_a_flood_is_held_to_the_rate_limit_and_every_line_held_back_is_counted(self):
        floods = 150
        with ServerProcess(settings={"connectionLog": "failures"}) as server:
            with Connection(server.port, server.ca_path) as client:
                client.handshake(name="not logged")
            started = time.monotonic()
            for _ in range(floods):
                fail_tls(server.port)
            elapsed = time.monotonic() - started
            code, _ = server.stop()
        self.assertEqual(code, 0, server.stderr_text)
        written = [line for line in server.stdout_lines if ENDED.match(line)]
        suppressed = sum(int(count) for count in SUPPRESSED.findall(server.stderr_text))
        self.assertTrue(all(line.endswith(": TLS handshake failed.") for line in written),
                        "a line for a connection that did not fail")
        self.assertEqual(len(written) + suppressed, floods)
        # 100 at once, then 10 a second.
        self.assertLessEqual(len(written), 100 + 10 * elapsed + 1)


if __name__ == "__main__":
    unittest.main()
