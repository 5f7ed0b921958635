"""What the service tells the service control manager while it starts, and the service's
start arguments beyond ASCII, under wine's service control manager."""
import shutil
import subprocess
import time
import unittest

from harness import WINE, SERVER_BINARY, certificates, free_port, make_config_dir, server_path
from harness import windows_only
from windows_service import Service, unique_name
from wire import HANDSHAKE, RESPONSE


@windows_only
class ServiceStartTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.service = Service(unique_name())
        self.service.create(server_path(SERVER_BINARY), "start=", "demand")
        self.addCleanup(self.service.remove)

    def wait_for(self, condition, what, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            current = self.service.status()
            if condition(current):
                return current
            if time.monotonic() > deadline:
                raise AssertionError("waited %.0f s for %s; the service reports %s"
                                     % (timeout, what, current))
            time.sleep(0.02)

    def serve_and_stop(self):
        self.wait_for(lambda s: s.get("STATE") == "RUNNING" and s.get("CHECKPOINT") == 0
                      and s.get("WAIT_HINT") == 0, "RUNNING without a checkpoint")
        with self.service.connect(self.port, certificates().ca_path) as connection:
            self.assertEqual(connection.handshake(name="service"), [HANDSHAKE, RESPONSE, 0, 0])
        self.assertEqual(self.service.stop().returncode, 0)
        self.service.wait_for_state("STOPPED")

    def test_start_reports_progress_with_a_wait_hint_until_running(self):
        config_dir = make_config_dir(self.port)
        self.addCleanup(shutil.rmtree, config_dir, True)
        # A configuration file that takes the server a second or more to read: 128 MiB of
        # blanks before its object. The start is seen pending meanwhile, past its first step.
        slow = config_dir / "slow.json"
        with open(slow, "w") as file:
            file.write(" " * (128 << 20))
            file.write('{"port": %d}\n' % self.port)
        # wine's sc returns only once the start is no longer pending.
        starting = subprocess.Popen([WINE, "sc", "start", self.service.name, "-ConfigDir",
                                     server_path(config_dir), "-Config", server_path(slow)],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self.addCleanup(starting.wait, 60)
        pending = self.wait_for(lambda s: s.get("STATE") == "START_PENDING"
                                and s.get("CHECKPOINT", 0) >= 2,
                                "START_PENDING past its first checkpoint")
        self.assertGreater(pending["WAIT_HINT"], 0)
        self.serve_and_stop()

    def test_start_arguments_beyond_ascii(self):
        config_dir = make_config_dir(self.port, prefix="\u0416\u0443\u043a-")
        self.addCleanup(shutil.rmtree, config_dir, True)
        self.service.start("-ConfigDir", server_path(config_dir))
        self.serve_and_stop()


if __name__ == "__main__":
    unittest.main()
