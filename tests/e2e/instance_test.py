"""One server per machine: a second one, started beside a running one, refuses to start."""
import subprocess
import unittest

from harness import ServerProcess, server_command, server_path


class InstanceTest(unittest.TestCase):
    def test_second_server_fails_before_reading_its_configuration(self):
        with ServerProcess() as server:
            # The second one's configuration is missing: the refusal must come first.
            second = subprocess.run(
                server_command(["-Config", server_path(server.config_dir / "missing.json")],
                               server.lock_dir),
                capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
            self.assertEqual(second.returncode, 1, second.stderr)
            self.assertEqual(second.stdout, "")
            self.assertEqual(second.stderr,
                             "FATAL ERROR: Another instance of the server is already running\n")
            # The first one goes on.
            code, _ = server.stop()
            self.assertEqual(code, 0, server.stderr_text)


if __name__ == "__main__":
    unittest.main()
