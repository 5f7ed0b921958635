"""python3 -m corvane info, beside corvane-client info."""
import os
import subprocess
import sys
import unittest

import corvane
from harness import SharedServerTestCase

CLIENT_BINARY = os.environ.get("CORVANE_CLIENT_BINARY")
# Names that would drive a terminal, printed as they are.
NAMES = ["plain", "", "Zoë 東京", "back\\slash", "new\nline\ttab\rreturn", "\x1b[2J\x07\x7f",
         "c1 \x85\x9b", "abc\u202egpj.exe", "\u2066isolate\u2069 \u200f\u061c"]


def run(command, *arguments):
    return subprocess.run([*command, *arguments], capture_output=True, timeout=30,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


PYTHON_CLIENT = [sys.executable, "-m", "corvane"]


class CommandLineTest(SharedServerTestCase):
    def setUp(self):
        self.connection_options = ["--port", str(self.server.port),
                                   "--ca-file", str(self.server.ca_path)]

    @unittest.skipUnless(CLIENT_BINARY, "corvane-client is not built")
    def test_info_lists_the_clients_as_corvane_client_does(self):
        clients = [corvane.connect("localhost", self.server.port, name=name,
                                   ca_file=str(self.server.ca_path)) for name in NAMES]
        for client in clients:
            self.addCleanup(client.close)
        ours = run(PYTHON_CLIENT, "info", "--name", "lister", *self.connection_options)
        theirs = run([CLIENT_BINARY], "info", "--name", "lister", *self.connection_options)
        self.assertEqual((ours.returncode, ours.stderr), (0, b""))
        self.assertEqual(theirs.returncode, 0, theirs.stderr)
        listings = []
        for result in (ours, theirs):
            self.assertTrue(result.stdout.endswith(b"\n"), result.stdout)
            # The server lists in no fixed order; the one listing may still show the other's
            # connection, which ends as it prints.
            listings.append(sorted(line for line in result.stdout[:-1].split(b"\n")
                                   if line != b"lister"))
        self.assertEqual(listings[0], listings[1])
        self.assertEqual(listings[0],
                         sorted(corvane.escape_for_terminal(name).encode() for name in NAMES))

    def test_exit_codes(self):
        cases = [
            ("usage error", ["list", *self.connection_options], 2, b"invalid choice"),
            ("invalid port", ["info", "--port", "65536"], 2, b"invalid port"),
            ("name too long", ["info", "--name", "x" * 256, *self.connection_options], 1,
             b"more than 255"),
            ("untrusted server", ["info", "--port", str(self.server.port)], 1, b"not trusted"),
        ]
        for name, arguments, code, text in cases:
            with self.subTest(name):
                result = run(PYTHON_CLIENT, *arguments)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(text, result.stderr)
                self.assertEqual(result.stdout, b"")


if __name__ == "__main__":
    unittest.main()
