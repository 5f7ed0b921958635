"""What the packaging tests share about the installed CorvaneServer under wine: where it
lives, its registry keys, and wine calls. Services are made, started and removed through
the service tests' own module, windows_service. Every wine call runs in the WINEPREFIX of
the environment.
"""
import os
import pathlib
import subprocess

from harness import WINE
from windows_service import Service

PREFIX = pathlib.Path(os.environ.get("WINEPREFIX", pathlib.Path.home() / ".wine"))
DRIVE_C = PREFIX / "drive_c"
PROGRAMS = DRIVE_C / "Program Files" / "Corvane Server"
CONFIG = DRIVE_C / "ProgramData" / "Corvane Server" / "Config"
SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\CorvaneServer"
EVENT_SOURCE = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\CorvaneServer"
INSTALLED_PROGRAM = r"C:\Program Files\Corvane Server\CorvaneServer.exe"
# The installers make the service under this name.
SERVICE = Service("CorvaneServer")


def wine(*arguments, cwd=None, timeout=120):
    return subprocess.run([WINE, *arguments], capture_output=True, text=True, timeout=timeout,
                          cwd=cwd, stdin=subprocess.DEVNULL)


def registry_entry(key, name):
    """(type, value's text) as reg query prints them, or None when the key or value is
    missing."""
    for line in wine("reg", "query", key, "/v", name).stdout.splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[0] == name:
            return fields[1], fields[2]
    return None


def registry_value(key, name):
    """The value's text as reg query prints it, or None when the key or value is missing."""
    entry = registry_entry(key, name)
    return entry[1] if entry else None


def assert_service_registered(test):
    """The service and its event source as both installers register them."""
    test.assertEqual(registry_value(SERVICE_KEY, "ImagePath"), '"%s"' % INSTALLED_PROGRAM)
    test.assertEqual(registry_value(SERVICE_KEY, "ObjectName"), r"NT SERVICE\CorvaneServer")
    test.assertEqual(registry_value(SERVICE_KEY, "Start"), "0x2")  # automatic
    test.assertEqual(registry_entry(EVENT_SOURCE, "EventMessageFile"),
                     ("REG_EXPAND_SZ", INSTALLED_PROGRAM))
    test.assertEqual(registry_value(EVENT_SOURCE, "TypesSupported"), "0x7")
