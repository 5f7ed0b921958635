"""One server per machine: a second one, started beside a running one, refuses to start; what
another account makes under the lock's name first does not keep the service down."""
import contextlib
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from harness import (NotifySocket, ServerProcess, WINE, SERVER_BINARY, certificates, free_port,
                     linux_only, make_config_dir, server_command, server_path, windows_only)
from windows_service import Service
from wire import HANDSHAKE, RESPONSE, Connection

REFUSAL = "FATAL ERROR: Another instance of the server is already running\n"
# The installers' name for the service, which a console server asks the service manager about.
INSTALLED_SERVICE = "CorvaneServer"


def run_console_server(config_dir, lock_dir):
    """A console server beside the others; its configuration is missing, so a refusal must
    come before it is read."""
    return subprocess.run(
        server_command(["-Config", server_path(config_dir / "missing.json")], lock_dir),
        capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


class InstanceTest(unittest.TestCase):
    def test_second_server_fails_before_reading_its_configuration(self):
        with ServerProcess() as server:
            second = run_console_server(server.config_dir, server.lock_dir)
            self.assertEqual(second.returncode, 1, second.stderr)
            self.assertEqual(second.stdout, "")
            self.assertEqual(second.stderr, REFUSAL)
            # The first one goes on.
            code, _ = server.stop()
            self.assertEqual(code, 0, server.stderr_text)


# Run as another account: holds the lock file at the path given, as anyone may in /run/lock.
SQUATTER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


@linux_only
@unittest.skipUnless(os.geteuid() == 0, "a lock of another account needs root to set up")
class SquattedLockTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.config_dir = make_config_dir(self.port)
        self.addCleanup(shutil.rmtree, self.config_dir, True)
        # As /run/lock: writable by every account, sticky.
        self.lock_dir = pathlib.Path(tempfile.mkdtemp(prefix="corvane-e2e-lock-"))
        self.addCleanup(shutil.rmtree, self.lock_dir, True)
        self.lock_dir.chmod(0o1777)

    def test_lock_held_by_another_account_does_not_keep_the_service_down(self):
        squatter = self.enterContext(subprocess.Popen(
            [sys.executable, "-c", SQUATTER, str(self.lock_dir / "CorvaneServerMutex.lock")],
            user=65534, group=65534, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        self.assertEqual(squatter.stdout.readline(), "held\n")

        notify = NotifySocket(self.config_dir)
        self.addCleanup(notify.close)
        service = subprocess.Popen(
            server_command(["-ConfigDir", str(self.config_dir)], self.lock_dir),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={**os.environ, "NOTIFY_SOCKET": notify.path})
        self.addCleanup(lambda: service.poll() is None and (service.kill(), service.wait()))
        notify.wait_for("READY=1")
        with Connection(self.port, certificates().ca_path) as connection:
            self.assertEqual(connection.handshake(name="client"), [HANDSHAKE, RESPONSE, 0, 0])

        # A console server cannot tell the squatter from a server, and refuses.
        console = run_console_server(self.config_dir, self.lock_dir)
        self.assertEqual((console.returncode, console.stderr), (1, REFUSAL))

        service.send_signal(signal.SIGTERM)
        _, errors = service.communicate(timeout=30)
        self.assertEqual(service.returncode, 0, errors)


@windows_only
class SquattedMutexTest(unittest.TestCase):
    """The service under wine's service control manager, with its mutex's name taken first."""

    def test_name_taken_first_does_not_keep_the_service_down(self):
        for kind in ("mutex", "event"):
            with self.subTest(kind), contextlib.ExitStack() as cleanup:
                self.start_and_refuse_beside(kind, cleanup)

    def start_and_refuse_beside(self, kind, cleanup):
        port = free_port()
        config_dir = make_config_dir(port)
        cleanup.callback(shutil.rmtree, config_dir, True)
        squatter = cleanup.enter_context(subprocess.Popen(
            [WINE, os.environ["CORVANE_NAME_SQUATTER"], kind],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        self.assertEqual(squatter.stdout.readline(), "held\n")

        service = Service(INSTALLED_SERVICE)
        service.create(server_path(SERVER_BINARY), "start=", "demand")
        cleanup.callback(service.remove)
        service.start("-ConfigDir", server_path(config_dir))
        with service.connect(port, certificates().ca_path) as connection:
            self.assertEqual(connection.handshake(name="service"), [HANDSHAKE, RESPONSE, 0, 0])

        # The service manager tells a console server of the service: while the name is taken
        # and once it is free again.
        console = run_console_server(config_dir, None)
        self.assertEqual((console.returncode, console.stderr), (1, REFUSAL))
        squatter.stdin.close()
        self.assertEqual(squatter.wait(30), 0)
        console = run_console_server(config_dir, None)
        self.assertEqual((console.returncode, console.stderr), (1, REFUSAL))

        service.stop()
        self.assertEqual(service.wait_for_state("STOPPED"), 0)
        # Nothing of the service is left to refuse a console server.
        with ServerProcess(port=port) as server:
            code, _ = server.stop()
            self.assertEqual(code, 0, server.stderr_text)


if __name__ == "__main__":
    unittest.main()
