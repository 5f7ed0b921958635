"""The listening port, and a flood of connections past the server's open-file limit."""
import re
import resource
import time
import unittest

from harness import LISTENING, SHUTDOWN_TEXT, ServerProcess, linux_only
from wire import HANDSHAKE, RESPONSE, Closed, Connection, connect_tcp_only

# Descriptors run out in accept itself or while the new connection is set up.
OUT_OF_DESCRIPTORS = re.compile(r"Could not (accept|take over) a connection: .*Too many open files$")


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class ListeningTest(unittest.TestCase):
    def test_port_zero_announces_the_port_the_kernel_chose(self):
        with ServerProcess(port=0) as server:
            printed = int(LISTENING.search(server.stdout_lines[-1]).group(1))
            self.assertNotEqual(printed, 0)
            with Connection(printed, server.ca_path) as connection:
                self.assertEqual(connection.handshake(name="zero"), [HANDSHAKE, RESPONSE, 0, 0])
            code, _ = server.stop()
            self.assertEqual(code, 0, server.stderr_text)

    @linux_only
    def test_flood_past_the_open_file_limit_leaves_the_server_accepting(self):
        with ServerProcess() as server:
            _, hard = resource.prlimit(server.process.pid, resource.RLIMIT_NOFILE)
            resource.prlimit(server.process.pid, resource.RLIMIT_NOFILE, (48, hard))
            flood = [connect_tcp_only(server.port) for _ in range(80)]
            try:
                self.assertTrue(wait_until(lambda: server._stderr_chunks),
                                "the server never ran out of descriptors")
            finally:
                for connection in flood:
                    connection.close()

            # Once the flood's descriptors are free again, a client gets through. The server
            # frees them as it notices each close, so a first attempt may still be refused.
            def gets_through():
                try:
                    with Connection(server.port, server.ca_path) as connection:
                        return connection.handshake(name="after") == [HANDSHAKE, RESPONSE, 0, 0]
                except (OSError, Closed):
                    return False

            self.assertTrue(wait_until(gets_through), "no client got through after the flood")
            code, _ = server.stop()
            self.assertEqual(code, 0, server.stderr_text)
            self.assertIn(SHUTDOWN_TEXT, server.stdout_lines)
            lines = server.stderr_text.splitlines()
            self.assertTrue(lines)
            for line in lines:
                self.assertRegex(line, OUT_OF_DESCRIPTORS)


if __name__ == "__main__":
    unittest.main()
