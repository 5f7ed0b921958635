"""CorvaneServer.exe as a Windows service under wine's service control manager."""
import shutil
import unittest

from harness import SERVER_BINARY, certificates, free_port, make_config_dir, server_path
from harness import windows_only
from windows_service import Service, connect, unique_name
from wire import HANDSHAKE, RESPONSE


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
        with connect(self.port, certificates().ca_path) as connection:
            self.assertEqual(connection.handshake(name="service"), [HANDSHAKE, RESPONSE, 0, 0])
            self.assertEqual(self.service.wait_for_state("RUNNING"), 0)
            stopped = self.service.stop()
            self.assertEqual(stopped.returncode, 0, stopped.stdout + stopped.stderr)
            self.assertEqual(self.service.wait_for_state("STOPPED"), 0)
            self.assertTrue(connection.wait_closed(timeout=5))

    def test_failed_start_stops_the_service_with_exit_code_one(self):
        # The start succeeds: the server fails only once its service has begun to run.
        self.service.start("-Config", server_path(self.config_dir / "missing.json"))
        self.assertEqual(self.service.wait_for_state("STOPPED"), 1)


if __name__ == "__main__":
    unittest.main()
