"""CorvaneServer.exe as a Windows service under wine's service control manager."""
import os
import re
import shutil
import ssl
import subprocess
import time
import unittest

from harness import (WINE, SERVER_BINARY, Certificates, certificates, free_port, make_config_dir,
                     server_path)
from harness import windows_only
from wire import HANDSHAKE, RESPONSE, Connection

SERVICE = "CorvaneServer"
STATE = re.compile(r"STATE\s*:\s*\d+\s+(\w+)")
SERVICE_EXIT_CODE = re.compile(r"SERVICE_EXIT_CODE\s*:\s*(\d+)")


def sc(*arguments):
    return subprocess.run([WINE, "sc", *arguments], capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def query():
    """(state, service exit code) as sc reports them."""
    output = sc("query", SERVICE).stdout
    state, code = STATE.search(output), SERVICE_EXIT_CODE.search(output)
    return (state.group(1) if state else None, int(code.group(1)) if code else None)


def wait_for_state(wanted, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        state, code = query()
        if state == wanted:
            return code
        if time.monotonic() > deadline:
            raise AssertionError("service still %s after %.0f s, waited for %s"
                                 % (state, timeout, wanted))
        time.sleep(0.05)


def connect(port, ca_path, timeout=20.0):
    """A connection to the service once it listens."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return Connection(port, ca_path)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise AssertionError("the service did not listen on port %d within %.0f s"
                                     % (port, timeout))
            time.sleep(0.05)


@windows_only
class WindowsServiceTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.config_dir = make_config_dir(self.port)
        self.addCleanup(shutil.rmtree, self.config_dir, True)
        created = sc("create", SERVICE, "binPath=", server_path(SERVER_BINARY), "start=", "demand")
        self.assertEqual(created.returncode, 0, created.stdout + created.stderr)
        self.addCleanup(sc, "delete", SERVICE)
        self.addCleanup(sc, "stop", SERVICE)

    def test_started_service_serves_clients_and_stops_with_exit_code_zero(self):
        started = sc("start", SERVICE, "-ConfigDir", server_path(self.config_dir))
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
        with connect(self.port, certificates().ca_path) as connection:
            self.assertEqual(connection.handshake(name="service"), [HANDSHAKE, RESPONSE, 0, 0])
            self.assertEqual(wait_for_state("RUNNING"), 0)
            stopped = sc("stop", SERVICE)
            self.assertEqual(stopped.returncode, 0, stopped.stdout + stopped.stderr)
            self.assertEqual(wait_for_state("STOPPED"), 0)
            self.assertTrue(connection.wait_closed(timeout=5))

    def test_paramchange_reloads_the_certificate_and_keeps_connected_clients(self):
        started = sc("start", SERVICE, "-ConfigDir", server_path(self.config_dir))
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
        with connect(self.port, certificates().ca_path) as before:
            self.assertEqual(before.handshake(name="before"), [HANDSHAKE, RESPONSE, 0, 0])
            self.assertEqual(wait_for_state("RUNNING"), 0)
            renewed = Certificates()
            renewed.install(self.config_dir)
            changed = sc("control", SERVICE, "paramchange")
            if changed.returncode != 0 and "CORVANE_SERVICE_CONTROL" in os.environ:
                # Wine's sc knows no control command; the test's own tool sends the same.
                changed = subprocess.run(
                    [WINE, os.environ["CORVANE_SERVICE_CONTROL"], SERVICE, "paramchange"],
                    capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual(changed.returncode, 0, changed.stdout + changed.stderr)
            # Well before the files' own renewal would be seen (two looks, 10 s apart).
            deadline = time.monotonic() + 5
            while True:
                try:
                    after = Connection(self.port, renewed.ca_path)
                    break
                except ssl.SSLCertVerificationError:
                    if time.monotonic() > deadline:
                        raise AssertionError("paramchange did not reload the certificate")
                    time.sleep(0.1)
            with after:
                self.assertEqual(after.handshake(name="after"), [HANDSHAKE, RESPONSE, 0, 0])
                self.assertCountEqual(before.server_info(), ["before", "after"])

    def test_failed_start_stops_the_service_with_exit_code_one(self):
        sc("start", SERVICE, "-Config", server_path(self.config_dir / "missing.json"))
        self.assertEqual(wait_for_state("STOPPED"), 1)


if __name__ == "__main__":
    unittest.main()
