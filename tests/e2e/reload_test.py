"""Renewal of the certificate while clients stay connected, seen by an independent client."""
import os
import re
import shutil
import signal
import ssl
import subprocess
import unittest

from harness import (Certificates, NotifySocket, ServerProcess, certificates, free_port,
                     linux_only, make_config_dir, server_command)
from wire import HANDSHAKE, RESPONSE, Connection

RELOAD_BINARY = os.environ.get("CORVANE_RELOAD_BINARY", "")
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


@linux_only
class ServiceReloadTest(unittest.TestCase):
    def start_service(self):
        """A server started as systemd starts the unit: (its process, configuration directory,
        port and notification socket), once it is ready."""
        port = free_port()
        config = make_config_dir(port)
        self.addCleanup(shutil.rmtree, config, True)
        (config / "lock").mkdir()
        notify = NotifySocket(config)
        self.addCleanup(notify.close)
        server = subprocess.Popen(server_command(["-ConfigDir", str(config)], config / "lock"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, text=True,
                                  env={**os.environ, "NOTIFY_SOCKET": notify.path})
        self.addCleanup(lambda: server.poll() is None and (server.kill(), server.wait()))
        notify.wait_for("READY=1")
        return server, config, port, notify

    def test_sighup_to_a_service_gives_new_clients_the_new_certificate_and_keeps_the_old(self):
        server, config, port, notify = self.start_service()
        before = Connection(port, certificates().ca_path)
        self.addCleanup(before.close)
        self.assertEqual(before.handshake(name="before"), [HANDSHAKE, RESPONSE, 0, 0])

        renewed = Certificates()
        renewed.install(config)
        server.send_signal(signal.SIGHUP)
        reloading = notify.wait_for("RELOADING=1")
        self.assertRegex(reloading, r"(?m)^MONOTONIC_USEC=\d+$")
        notify.wait_for("READY=1")

        with self.assertRaises(ssl.SSLCertVerificationError):
            Connection(port, certificates().ca_path)
        with Connection(port, renewed.ca_path) as after:
            self.assertEqual(after.handshake(name="after"), [HANDSHAKE, RESPONSE, 0, 0])
            self.assertCountEqual(before.server_info(), ["before", "after"])

        server.send_signal(signal.SIGTERM)
        output, errors = server.communicate(timeout=10)
        self.assertEqual(server.returncode, 0, errors)
        # A service writes its events to the journal only.
        self.assertEqual((output, errors), ("", ""))

    @unittest.skipUnless(RELOAD_BINARY, "the unit's reload program was not built")
    def test_the_units_reload_program_ends_with_the_outcome_and_the_status_names_a_failure(self):
        server, config, port, notify = self.start_service()
        reload = lambda: subprocess.run([RELOAD_BINARY, str(server.pid)], capture_output=True,
                                        text=True, timeout=90, stdin=subprocess.DEVNULL)
        (config / "config.json").write_text('{"port": \n')
        failed = reload()
        self.assertEqual(failed.returncode, 1, failed.stderr)
        self.assertIn("The configuration was not reloaded", failed.stderr)
        notify.wait_for_match(re.compile(
            r"(?m)^STATUS=0 clients connected; certificate valid until [^;]+; reload failed at "
            r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: %s:2:1: "
            % re.escape(str(config / "config.json"))))
        notify.wait_for("READY=1")
        with Connection(port, certificates().ca_path) as connection:
            self.assertEqual(connection.handshake(name="client"), [HANDSHAKE, RESPONSE, 0, 0])

        (config / "config.json").write_text('{"port": %d}\n' % port)
        reloaded = reload()
        self.assertEqual((reloaded.returncode, reloaded.stderr), (0, ""))
        notify.wait_for_match(re.compile(r"(?m)^STATUS=0 clients connected; certificate valid "
                                         r"until [^;]+$"))
        server.send_signal(signal.SIGTERM)
        server.communicate(timeout=10)
        self.assertEqual(server.returncode, 0)


if __name__ == "__main__":
    unittest.main()
