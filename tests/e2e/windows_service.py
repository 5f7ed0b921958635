"""Services of CorvaneServer.exe under wine's service control manager, for every test that
installs one (the service tests here and the packaging tests).

A service is removed only once wine has forgotten it and no server process of the prefix
runs any more: a service of the same name created at once, or a server that takes the
instance mutex, would otherwise meet what is left of it.
"""
import itertools
import os
import re
import subprocess
import sys
import time

from harness import WINE
from wire import Connection

STATE = re.compile(r"STATE\s*:\s*\d+\s+(\w+)")
SERVICE_EXIT_CODE = re.compile(r"SERVICE_EXIT_CODE\s*:\s*(\d+)")
# Wine's sc says nothing when a call fails; its error channels name the failure and the
# system error code.
SC_ERROR = re.compile(r"failed to \w+ service (\d+)")
ERROR_SERVICE_DOES_NOT_EXIST = 1060
SERVER_EXECUTABLE = "corvaneserver.exe"
STATUS_FIELD = re.compile(r"^\s*(STATE|CHECKPOINT|WAIT_HINT)\s*:\s*(\S+)(?:[ \t]+(\w+))?", re.M)

# A name of each test's own: nothing of an earlier test's service can be taken for it.
_service_names = ("CorvaneServerTest%d-%d" % (os.getpid(), n) for n in itertools.count())


def unique_name():
    return next(_service_names)


def sc(*arguments):
    for _ in range(3):
        trace = _service_trace()
        seen = os.path.getsize(trace) if trace else 0
        completed = subprocess.run([WINE, "sc", *arguments], capture_output=True,
                                   encoding="utf-8", errors="replace", timeout=60,
                                   stdin=subprocess.DEVNULL,
                                   env={**os.environ, "WINEDEBUG": "-all,err+all"})
        # Wine's sc can fail before it reaches wine's service manager, under load, at random:
        # the manager's trace then shows no request from it, and nothing was done. Only that
        # failure is tried again.
        if completed.returncode == 0 or not trace or _manager_requested(trace, seen):
            return completed
        sys.stderr.write("sc %s did not reach the service manager: %s; again\n"
                         % (" ".join(arguments), completed.stderr.strip() or "no output"))
    return completed


def _service_trace():
    """The trace of wine's service manager that wine-ctest keeps, or None."""
    trace = os.environ.get("CORVANE_WINE_SERVICE_LOG")
    return trace if trace and os.path.exists(trace) else None


def _manager_requested(trace, offset):
    """Whether the service manager was asked for anything since offset in its trace."""
    with open(trace, "rb") as opened:
        opened.seek(offset)
        return b"svcctl_OpenSCManagerW" in opened.read()


def sc_error(completed):
    """The system error code of a failed sc call, or None."""
    found = SC_ERROR.search(completed.stderr)
    return int(found.group(1)) if found else None


def server_processes():
    """(pid, command line) of each CorvaneServer.exe that runs in this test's wine prefix."""
    prefix = b"WINEPREFIX=" + os.fsencode(os.environ.get("WINEPREFIX", "")) + b"\0"
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as opened:
                command = opened.read().split(b"\0")
            with open("/proc/%s/environ" % pid, "rb") as opened:
                environment = opened.read()
        except OSError:
            continue  # ended meanwhile, or not ours to read
        program = command[0].decode(errors="replace").strip()
        if (program.lower().replace("/", "\\").rsplit("\\", 1)[-1] == SERVER_EXECUTABLE
                and prefix in environment):
            found.append((int(pid), " ".join(c.decode(errors="replace").strip()
                                             for c in command if c)))
    return found


def wait_until(condition, timeout, describe):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(describe())
        time.sleep(0.05)


class Service:
    """One service of the prefix's service control manager, by name."""

    def __init__(self, name):
        self.name = name

    def create(self, program, *options):
        created = sc("create", self.name, "binPath=", program, *options)
        if created.returncode != 0:
            raise AssertionError("sc create %s failed: %s" % (self.name, self.report(created)))

    def query(self):
        """(state, service exit code) as sc reports them; (None, None) for no service."""
        output = sc("query", self.name).stdout
        state, code = STATE.search(output), SERVICE_EXIT_CODE.search(output)
        return (state.group(1) if state else None, int(code.group(1)) if code else None)

    def status(self):
        """{"STATE": name, "CHECKPOINT": n, "WAIT_HINT": ms} as sc reports them."""
        fields = {}
        for name, value, state in STATUS_FIELD.findall(sc("query", self.name).stdout):
            fields[name] = state if name == "STATE" else int(value, 0)
        return fields

    def exists(self):
        return sc_error(sc("query", self.name)) != ERROR_SERVICE_DOES_NOT_EXIST

    def start(self, *arguments):
        """Starts the service; a failed start fails the test with what the system knew."""
        started = sc("start", self.name, *arguments)
        if started.returncode != 0:
            raise AssertionError("sc start %s failed: %s" % (self.name, self.report(started)))
        return started

    def stop(self):
        return sc("stop", self.name)

    def connect(self, port, ca_path):
        """A connection to the service, made once it runs: it reports running once it
        listens."""
        self.wait_for_state("RUNNING")
        return Connection(port, ca_path)

    def trace_position(self):
        """Where the service manager's trace ends now, for wait_for_event."""
        trace = _service_trace()
        return os.path.getsize(trace) if trace else 0

    def wait_for_event(self, text, since, timeout=20.0):
        """Waits until a service has reported an event whose text begins with `text` since
        the position `since` of the service manager's trace."""
        trace = _service_trace()
        if trace is None:
            raise AssertionError("no trace of the service manager (run the tests with "
                                 "scripts/wine-ctest)")

        def reported():
            with open(trace, "rb") as opened:
                opened.seek(since)
                return ('eventlog:ReportEventW L"%s' % text).encode() in opened.read()

        wait_until(reported, timeout, lambda: "no event \"%s\" after %.0f s: %s"
                   % (text, timeout, self.report()))

    def wait_for_state(self, wanted, timeout=20.0):
        """Waits until the service is in state `wanted`; returns its service exit code."""
        seen = {}

        def reached():
            seen["state"], seen["code"] = self.query()
            return seen["state"] == wanted

        wait_until(reached, timeout, lambda: "service %s still %s after %.0f s, waited for %s"
                   % (self.name, seen["state"], timeout, wanted))
        return seen["code"]

    def remove(self, timeout=30.0):
        """Stops and deletes the service; returns once it is gone and its process has ended."""
        if self.exists():
            if self.query()[0] not in ("STOPPED", None):
                self.stop()
                self.wait_for_state("STOPPED", timeout)
            sc("delete", self.name)
        self.wait_until_removed(timeout)

    def wait_until_removed(self, timeout=30.0):
        """Waits until the service is gone and no server process of the prefix runs."""
        self.wait_until_gone(timeout)
        wait_until(lambda: not server_processes(), timeout,
                   lambda: "the server process did not end: %s" % self.report())

    def wait_until_gone(self, timeout=30.0):
        """Waits until the service control manager no longer knows the service."""
        wait_until(lambda: not self.exists(), timeout,
                   lambda: "service %s not deleted: %s" % (self.name, self.report()))

    def report(self, completed=None):
        """What a failure message needs: the sc call's output and error code, the service's
        state, the server processes that run, and wine's trace of the service's calls."""
        lines = []
        if completed is not None:
            lines.append("exit code %d, output %r, errors %r"
                         % (completed.returncode, completed.stdout, completed.stderr))
        shown = sc("query", self.name)
        lines.append("sc query: %s" % (shown.stdout.strip() or shown.stderr.strip()))
        lines.append("server processes: %s" % (server_processes() or "none"))
        trace = _service_trace()
        if trace:
            with open(trace, errors="replace") as opened:
                tail = [line for line in opened if "service" in line or "eventlog" in line]
            lines.append("wine's trace, last lines:\n" + "".join(tail[-40:]))
        return "\n".join(lines)
