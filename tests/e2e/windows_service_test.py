"""CorvaneServer.exe as a Windows service under wine's service control manager."""
import os
import shutil
import ssl
import subprocess
import unittest

from harness import WINE, SERVER_BINARY, Certificates, certificates, free_port, make_config_dir
from harness import server_path
from harness import windows_only
from windows_service import Service, sc, unique_name
from wire import HANDSHAKE, RESPONSE, Connection


@windows_only
class WindowsServiceTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.config_dir = make_config_dir(self.port)
        self.addCleanup(shutil.rmtree, self.config_dir, True)
        self.service = Service(unique_name())
        self.service.create(server_path(SERVER_BINARY), "start=", "demand")
        self.addCleanup(self.service.remove)

    def test_started_service_serves_clients_and_stops_with_exit_code_zero(self):
        self.service.start("-ConfigDir", server_path(self.config_dir))
        self.assertEqual(self.service.wait_for_state("RUNNING"), 0)
        with self.service.connect(self.port, certificates().ca_path) as connection:
            self.assertEqual(connection.handshake(name="service"), [HANDSHAKE, RESPONSE, 0, 0])
            stopped = self.service.stop()
            self.assertEqual(stopped.returncode, 0, stopped.stdout + stopped.stderr)
            self.assertEqual(self.service.wait_for_state("STOPPED"), 0)
            self.assertTrue(connection.wait_closed(timeout=5))

    def paramchange(self):
        changed = sc("control", self.service.name, "paramchange")
        if changed.returncode != 0 and "CORVANE_SERVICE_CONTROL" in os.environ:
            # Wine's sc knows no control command; the test's own tool sends the same.
            changed = subprocess.run(
                [WINE, os.environ["CORVANE_SERVICE_CONTROL"], self.service.name, "paramchange"],
                capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(changed.returncode, 0, changed.stdout + changed.stderr)

    def test_paramchange_reloads_the_certificate_and_keeps_connected_clients(self):
        self.service.start("-ConfigDir", server_path(self.config_dir))
        with self.service.connect(self.port, certificates().ca_path) as before:
            self.assertEqual(before.handshake(name="before"), [HANDSHAKE, RESPONSE, 0, 0])
            renewed = Certificates()
            renewed.install(self.config_dir)
            since = self.service.trace_position()
            self.paramchange()
            # The control returns once the service has it; the reload's event says it is done,
            # well before the files' own renewal would be seen (two looks, 10 s apart).
            self.service.wait_for_event("Reloaded the configuration", since, timeout=5)
            with self.assertRaises(ssl.SSLCertVerificationError):
                Connection(self.port, certificates().ca_path)
            with Connection(self.port, renewed.ca_path) as after:
                self.assertEqual(after.handshake(name="after"), [HANDSHAKE, RESPONSE, 0, 0])
                self.assertCountEqual(before.server_info(), ["before", "after"])

    def test_failed_paramchange_reload_is_an_error_event_and_the_service_serves_on(self):
        self.service.start("-ConfigDir", server_path(self.config_dir))
        with self.service.connect(self.port, certificates().ca_path) as before:
            self.assertEqual(before.handshake(name="before"), [HANDSHAKE, RESPONSE, 0, 0])
            (self.config_dir / "config.json").write_text('{"port": \n')
            since = self.service.trace_position()
            self.paramchange()
            failed = "The configuration was not reloaded; the server goes on with the previous one"
            self.service.wait_for_event(failed, since, timeout=5)
            # Wine traces an entry of the error type on its err channel.
            with open(os.environ["CORVANE_WINE_SERVICE_LOG"], "rb") as trace:
                trace.seek(since)
                self.assertIn(('err:eventlog:ReportEventW L"%s' % failed).encode(), trace.read())
            self.assertEqual(self.service.query()[0], "RUNNING")
            with Connection(self.port, certificates().ca_path) as after:
                self.assertEqual(after.handshake(name="after"), [HANDSHAKE, RESPONSE, 0, 0])
                self.assertCountEqual(before.server_info(), ["before", "after"])

    def test_failed_start_stops_the_service_with_exit_code_one(self):
        # The start succeeds: the server fails only once its service has begun to run.
        self.service.start("-Config", server_path(self.config_dir / "missing.json"))
        self.assertEqual(self.service.wait_for_state("STOPPED"), 1)


if __name__ == "__main__":
    unittest.main()
