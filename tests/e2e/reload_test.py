"""Renewal of the certificate while clients stay connected, seen by an independent client."""
import os
import re
import ssl
import unittest

from harness import Certificates, ServerProcess
from wire import HANDSHAKE, RESPONSE, Connection

RELOADED = re.compile(r"Reloaded the configuration: new connections get the certificate")


class RenewalTest(unittest.TestCase):
    def setUp(self):
        self.server = ServerProcess()
        self.addCleanup(self.server.__exit__, None, None, None)

    def tearDown(self):
        code, _ = self.server.stop()
        self.assertEqual(code, 0, self.server.stderr_text)
        self.assertEqual(self.server.stderr_text, "")

    def connect(self, ca_path, name):
        connection = Connection(self.server.port, ca_path)
        self.addCleanup(connection.close)
        self.assertEqual(connection.handshake(name=name), [HANDSHAKE, RESPONSE, 0, 0])
        return connection

    def test_files_renamed_into_place_are_picked_up_and_connected_clients_stay(self):
        before = self.connect(self.server.ca_path, "before")
        renewed = Certificates()
        config = self.server.config_dir
        # As renewal tools do it: written beside, then renamed over the old files.
        (config / "certs" / "new.pem").write_bytes(renewed.chain)
        (config / "private" / "new.key").write_bytes(renewed.key)
        os.replace(config / "certs" / "new.pem", config / "certs" / "corvane-server.pem")
        os.replace(config / "private" / "new.key", config / "private" / "corvane-server.key.pem")

        # One look sees the change, the next finds it held: 20 s at most.
        self.assertIsNotNone(self.server.wait_for_line(RELOADED, 30),
                             "no reload: %r" % self.server.stdout_lines)
        with self.assertRaises(ssl.SSLCertVerificationError):
            Connection(self.server.port, self.server.ca_path)
        self.connect(renewed.ca_path, "after")
        self.assertCountEqual(before.server_info(), ["before", "after"])


if __name__ == "__main__":
    unittest.main()
