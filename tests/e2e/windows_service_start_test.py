"""What the service tells the service control manager while it starts, and the service's
start arguments beyond ASCII, under wine's service control manager."""
import re
import shutil
import subprocess
import time
import unittest

from harness import WINE, SERVER_BINARY, certificates, free_port, make_config_dir, server_path
from harness import windows_only
from wire import HANDSHAKE, RESPONSE, Connection

SERVICE = "CorvaneServer"
FIELD = re.compile(r"^\s*(STATE|CHECKPOINT|WAIT_HINT)\s*:\s*(\S+)(?:[ \t]+(\w+))?", re.M)


def sc(*arguments):
    return subprocess.run([WINE, "sc", *arguments], capture_output=True, encoding="utf-8",
                          timeout=60, stdin=subprocess.DEVNULL)


def status():
    """{"STATE": name, "CHECKPOINT": n, "WAIT_HINT": ms} as sc reports them."""
    fields = {}
    for name, value, state in FIELD.findall(sc("query", SERVICE).stdout):
        fields[name] = state if name == "STATE" else int(value, 0)
    return fields


def wait_for(condition, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        current = status()
        if condition(current):
            return current
        if time.monotonic() > deadline:
            raise AssertionError("waited %.0f s for %s; the service reports %s"
                                 % (timeout, what, current))
        time.sleep(0.02)


def connect(port, ca_path, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return Connection(port, ca_path)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise AssertionError("the service did not listen on port %d" % port)
            time.sleep(0.05)


@windows_only
class ServiceStartTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        created = sc("create", SERVICE, "binPath=", server_path(SERVER_BINARY), "start=", "demand")
        self.assertEqual(created.returncode, 0, created.stdout + created.stderr)
        self.addCleanup(sc, "delete", SERVICE)
        self.addCleanup(sc, "stop", SERVICE)

    def serve_and_stop(self):
        with connect(self.port, certificates().ca_path) as connection:
            self.assertEqual(connection.handshake(name="service"), [HANDSHAKE, RESPONSE, 0, 0])
        wait_for(lambda s: s.get("STATE") == "RUNNING" and s.get("CHECKPOINT") == 0
                 and s.get("WAIT_HINT") == 0, "RUNNING without a checkpoint")
        self.assertEqual(sc("stop", SERVICE).returncode, 0)
        wait_for(lambda s: s.get("STATE") == "STOPPED", "STOPPED")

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
        starting = subprocess.Popen([WINE, "sc", "start", SERVICE, "-ConfigDir",
                                     server_path(config_dir), "-Config", server_path(slow)],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self.addCleanup(starting.wait, 60)
        pending = wait_for(lambda s: s.get("STATE") == "START_PENDING"
                           and s.get("CHECKPOINT", 0) >= 2,
                           "START_PENDING past its first checkpoint")
        self.assertGreater(pending["WAIT_HINT"], 0)
        self.serve_and_stop()

    def test_start_arguments_beyond_ascii(self):
        config_dir = make_config_dir(self.port, prefix="\u0416\u0443\u043a-")
        self.addCleanup(shutil.rmtree, config_dir, True)
        started = sc("start", SERVICE, "-ConfigDir", server_path(config_dir))
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
        self.serve_and_stop()


if __name__ == "__main__":
    unittest.main()
