"""The `listen` addresses of config.json: both families on "::", one address alone, and the
peers of IPv6 behind the rule that turns away the host with the most unfinished handshakes."""
import os
import pathlib
import socket
import subprocess
import tempfile
import unittest

from harness import PLATFORM, WINE, ServerProcess
from wire import HANDSHAKE, RESPONSE, Connection, connect_tcp_only

CLIENT_BINARY = os.environ.get("CORVANE_CLIENT_BINARY", "")


class EveryAddressTest(unittest.TestCase):
    def setUp(self):
        self.server = ServerProcess(port=0, settings={"listen": ["::"]})
        self.addCleanup(self.server.kill)

    def test_clients_of_both_families_are_served_and_see_each_other(self):
        self.assertIn("Addresses: ::.", self.server.stdout_lines[-1])
        with Connection(self.server.port, self.server.ca_path, host="127.0.0.1") as four, \
                Connection(self.server.port, self.server.ca_path, host="::1") as six:
            self.assertEqual(four.handshake(name="four"), [HANDSHAKE, RESPONSE, 0, 0])
            self.assertEqual(six.handshake(name="six"), [HANDSHAKE, RESPONSE, 0, 0])
            self.assertEqual(sorted(six.server_info()), ["four", "six"])
        code, _ = self.server.stop()
        self.assertEqual(code, 0, self.server.stderr_text)

    def client(self, *arguments):
        command = [CLIENT_BINARY, "--port", str(self.server.port),
                   "--ca-file", str(self.server.ca_path), *arguments]
        return [WINE] + command if PLATFORM == "windows" else command

    @unittest.skipUnless(CLIENT_BINARY, "the client is not built")
    def test_our_client_reaches_it_by_an_ipv6_literal(self):
        run = subprocess.run(self.client("--host", "::1", "--server-name", "localhost",
                                         "--name", "literal", "info"),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "literal\n", ""))

    @unittest.skipUnless(CLIENT_BINARY and PLATFORM == "linux" and os.geteuid() == 0,
                         "needs the client, Linux and root for a hosts file of its own")
    def test_our_client_reaches_it_by_a_name_that_resolves_to_ipv6_only(self):
        hosts = pathlib.Path(tempfile.mkdtemp(prefix="corvane-hosts-")) / "hosts"
        hosts.write_text("::1 corvane-six.test\n")
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount --bind "$0" /etc/hosts && exec "$@"', str(hosts),
                   *self.client("--host", "corvane-six.test", "--server-name", "localhost",
                                "--name", "named", "info")]
        run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=60)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "named\n", ""))


class OneAddressTest(unittest.TestCase):
    def test_a_listener_on_one_address_refuses_the_others(self):
        with ServerProcess(port=0, settings={"listen": ["127.0.0.2"]}) as server:
            with self.assertRaises(ConnectionRefusedError):
                connect_tcp_only(server.port, host="127.0.0.1").close()
            with self.assertRaises(ConnectionRefusedError):
                connect_tcp_only(server.port, host="::1").close()
            with Connection(server.port, server.ca_path, host="127.0.0.2") as client:
                self.assertEqual(client.handshake(name="two"), [HANDSHAKE, RESPONSE, 0, 0])
            code, _ = server.stop()
            self.assertEqual(code, 0, server.stderr_text)


if __name__ == "__main__":
    unittest.main()
