"""Installing, running and removing the CorvaneServer service under wine: the helpers that
the packaging tests share. Every wine call runs in the WINEPREFIX of the environment.
"""
import os
import pathlib
import re
import subprocess
import time

WINE = os.environ.get("CORVANE_WINE", "wine")
PREFIX = pathlib.Path(os.environ.get("WINEPREFIX", pathlib.Path.home() / ".wine"))
DRIVE_C = PREFIX / "drive_c"
PROGRAMS = DRIVE_C / "Program Files" / "Corvane Server"
CONFIG = DRIVE_C / "ProgramData" / "Corvane Server" / "Config"
SERVICE = "CorvaneServer"
SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\CorvaneServer"
EVENT_SOURCE = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\CorvaneServer"
INSTALLED_PROGRAM = r"C:\Program Files\Corvane Server\CorvaneServer.exe"

_STATE = re.compile(r"STATE\s*:\s*\d+\s+(\w+)")
_EXIT_CODE = re.compile(r"SERVICE_EXIT_CODE\s*:\s*(\d+)")


def wine(*arguments, cwd=None, timeout=120):
    return subprocess.run([WINE, *arguments], capture_output=True, text=True, timeout=timeout,
                          cwd=cwd, stdin=subprocess.DEVNULL)


def windows_path(path):
    """A Unix path as a Windows program under wine takes it: drive Z: is the Unix root."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def sc(*arguments):
    return wine("sc", *arguments, timeout=60)


def registry_value(key, name):
    """The value's text as reg query prints it, or None when the key or value is missing."""
    for line in wine("reg", "query", key, "/v", name).stdout.splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[0] == name:
            return fields[2]
    return None


def service_state(name=SERVICE):
    """(state, service exit code) as sc reports them; (None, None) without the service."""
    output = sc("query", name).stdout
    state, code = _STATE.search(output), _EXIT_CODE.search(output)
    return (state.group(1) if state else None, int(code.group(1)) if code else None)


def wait_for_state(wanted, name=SERVICE, timeout=20.0):
    """Waits until the service is in the state wanted; returns its service exit code."""
    deadline = time.monotonic() + timeout
    while True:
        state, code = service_state(name)
        if state == wanted:
            return code
        if time.monotonic() > deadline:
            raise AssertionError("service %s still %s after %.0f s, waited for %s"
                                 % (name, state, timeout, wanted))
        time.sleep(0.05)


def server_processes(program=INSTALLED_PROGRAM):
    """Process ids of this prefix's wine processes that run the program."""
    pids = []
    wanted = program.encode().lower()
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes().lower()
            environment = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if wanted in command and ("WINEPREFIX=%s" % PREFIX).encode() in environment:
            pids.append(int(entry.name))
    return pids


def wait_until_removed(name=SERVICE, program=INSTALLED_PROGRAM, timeout=30.0):
    """Waits until the service is deleted and no process runs its program any more."""
    deadline = time.monotonic() + timeout
    while True:
        state, _ = service_state(name)
        processes = server_processes(program)
        if state is None and not processes:
            return
        if time.monotonic() > deadline:
            raise AssertionError("service %s: state %s, processes %s after %.0f s"
                                 % (name, state, processes, timeout))
        time.sleep(0.05)


def remove_service(name=SERVICE, program=INSTALLED_PROGRAM):
    """Cleanup: stops and deletes the service if it is there, and waits until it is gone."""
    if service_state(name)[0] is None:
        wait_until_removed(name, program)
        return
    sc("stop", name)
    sc("delete", name)
    wait_until_removed(name, program)


def connect(port, ca_path, timeout=20.0):
    """A connection of the independent Python client to the service once it listens."""
    from wire import Connection
    deadline = time.monotonic() + timeout
    while True:
        try:
            return Connection(port, ca_path)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise AssertionError("the service did not listen on port %d within %.0f s"
                                     % (port, timeout))
            time.sleep(0.05)
