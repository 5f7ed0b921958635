"""-CheckConfig runs the start's configuration steps and ends: beside a running server (its
lock and its port taken), with the texts and exit codes of a start."""
import json
import re
import shutil
import subprocess
import unittest

from harness import ServerProcess, free_port, make_config_dir, server_command, server_path
from wire import HANDSHAKE, RESPONSE, Connection


def run_server(arguments, lock_dir):
    return subprocess.run(server_command(arguments, lock_dir), capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


class CheckConfigTest(unittest.TestCase):
    def test_check_beside_a_running_server_shows_what_it_would_use(self):
        with ServerProcess() as server:
            config_dir = server_path(server.config_dir)
            check = run_server(["-CheckConfig", "-ConfigDir", config_dir], server.lock_dir)
            self.assertEqual(check.returncode, 0, check.stderr)
            self.assertEqual(check.stderr, "")
            separator = "\\" if config_dir.startswith("Z:") else "/"
            lines = check.stdout.splitlines()
            self.assertEqual(lines[:4], [
                'Using configuration file "%s%sconfig.json"' % (config_dir, separator),
                "Port %d" % server.port,
                'Certificate file "%s%scerts%scorvane-server.pem"'
                % (config_dir, separator, separator),
                'Private key file "%s%sprivate%scorvane-server.key.pem"'
                % (config_dir, separator, separator)])
            self.assertRegex(lines[4], r'^Certificate "CN=localhost", valid from \d{4}-\d\d-\d\d '
                             r'\d\d:\d\d:\d\d UTC until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$')
            self.assertEqual(lines[5:], ["The configuration is good: the server would start "
                                         "with it."])
            # Neither the lock nor the port was taken from the server, which serves on.
            with Connection(server.port, server.ca_path) as connection:
                self.assertEqual(connection.handshake(name="client"), [HANDSHAKE, RESPONSE, 0, 0])
            code, _ = server.stop()
            self.assertEqual(code, 0, server.stderr_text)

    def test_broken_configuration_fails_the_check_as_it_fails_the_start(self):
        cases = {
            "unknown member": {"port": 1, "Port": 2},
            "missing certificate": {"serverCertificate": {"certificatePath": "none.pem",
                                                          "privateKeyPath": "none.key"}},
        }
        for name, settings in cases.items():
            with self.subTest(name):
                config_dir = make_config_dir(free_port())
                self.addCleanup(shutil.rmtree, config_dir, True)
                (config_dir / "config.json").write_text(json.dumps(settings))
                lock_dir = config_dir / "lock"
                lock_dir.mkdir()
                arguments = ["-ConfigDir", server_path(config_dir)]
                start = run_server(arguments, lock_dir)
                check = run_server(["-CheckConfig"] + arguments, lock_dir)
                self.assertEqual(start.returncode, 1)
                self.assertRegex(start.stderr, re.compile(r"^FATAL ERROR: .*\n$", re.S))
                self.assertEqual((check.returncode, check.stdout, check.stderr),
                                 (1, start.stdout, start.stderr))


if __name__ == "__main__":
    unittest.main()
