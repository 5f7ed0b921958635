"""What the packaging tests share about the installed CorvaneServer under wine: where it
lives, its registry keys, a configuration planted by another account, and wine calls.
Services are made, started and removed through the service tests' own module,
windows_service. Every wine call runs in the WINEPREFIX of the environment.

Wine keeps no owner of its own for a file: it shows the account it runs as for what the
Unix user running it owns, and ANONYMOUS LOGON for what any other Unix user owns. A file
of another Unix user stands for one that another Windows account made.
"""
import os
import pathlib
import shutil
import subprocess
import sys

from harness import WINE, certificates, server_path
from windows_service import Service

PREFIX = pathlib.Path(os.environ.get("WINEPREFIX", pathlib.Path.home() / ".wine"))
DRIVE_C = PREFIX / "drive_c"
PROGRAMS = DRIVE_C / "Program Files" / "Corvane Server"
DATA = DRIVE_C / "ProgramData" / "Corvane Server"
CONFIG = DATA / "Config"
SAMPLE_CONFIG = (pathlib.Path(os.environ["CORVANE_SOURCE_DIR"]) / "packaging" / "windows"
                 / "config.json").read_bytes()
# Any Unix user but the one wine runs as.
OTHER_UID = 65534
SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\CorvaneServer"
EVENT_SOURCE = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\CorvaneServer"
INSTALLED_PROGRAM = r"C:\Program Files\Corvane Server\CorvaneServer.exe"
# The installers make the service under this name.
SERVICE = Service("CorvaneServer")
SYSTEM_SC = DRIVE_C / "windows" / "system32" / "sc.exe"
# Where wine's own sc.exe waits while the stand-in takes its place.
WINE_SC = DRIVE_C / "corvane-wine-sc" / "sc.exe"


def wine(*arguments, cwd=None, timeout=120, env=None):
    return subprocess.run([WINE, *arguments], capture_output=True, text=True, timeout=timeout,
                          cwd=cwd, stdin=subprocess.DEVNULL, env=env)


def _wine_builtin(path):
    """Whether the file is one of wine's own programs (which wine runs as built in)."""
    with open(path, "rb") as opened:
        return b"Wine builtin DLL" in opened.read(1024)


def sc_stand_in(test):
    """The environment for wine calls in which System32\\sc.exe is the tests' stand-in
    (CORVANE_SC_STAND_IN), for the test's run: wine's sc lacks config, failureflag and sidtype.
    Only calls with this environment run the stand-in; every other wine process keeps
    running wine's own sc for that file."""
    if not _wine_builtin(SYSTEM_SC):
        shutil.copyfile(WINE_SC, SYSTEM_SC)  # left by a test that was cut short
    WINE_SC.parent.mkdir(exist_ok=True)
    shutil.copyfile(SYSTEM_SC, WINE_SC)
    test.addCleanup(shutil.copyfile, WINE_SC, SYSTEM_SC)
    shutil.copyfile(os.environ["CORVANE_SC_STAND_IN"], SYSTEM_SC)
    # Native first: the stand-in in System32. Wine's own file is no native program, so the
    # stand-in's call of it gets wine's built-in sc.
    overrides = [os.environ.get("WINEDLLOVERRIDES"), "sc.exe=n,b"]
    return {**os.environ, "WINEDLLOVERRIDES": ";".join(filter(None, overrides)),
            "CORVANE_WINE_SC": server_path(WINE_SC)}


def chown_tree(root, uid):
    for path in (root, *root.rglob("*")):
        os.chown(path, uid, uid, follow_symlinks=False)


def plant_configuration(port):
    """What any user may make before the installation: the configuration directory with a
    config.json of its port, and a chain and key of their own."""
    CONFIG.mkdir(parents=True)
    (CONFIG / "config.json").write_text('{"port": %d}\n' % port)
    certificates().install(CONFIG)
    chown_tree(DATA, OTHER_UID)


def moved_aside():
    """The directories into which the installers moved what they would not keep."""
    return sorted(DATA.parent.glob(DATA.name + ".moved-*"))


def remove_configuration():
    for directory in (DATA, *moved_aside()):
        shutil.rmtree(directory, ignore_errors=True)


def assert_planted_configuration_unused(test):
    """After an installation over plant_configuration: the service finds no certificate and
    stops (with the planted ones it would serve the planted port), the planted tree lies
    aside whole, and the configuration directory holds the sample alone."""
    SERVICE.start()
    test.assertEqual(SERVICE.wait_for_state("STOPPED"), 1)
    (aside,) = moved_aside()
    test.assertTrue((aside / "Config" / "private" / "corvane-server.key.pem").is_file())
    test.assertEqual(sorted(str(p.relative_to(CONFIG)) for p in CONFIG.rglob("*")),
                     ["certs", "config.json", "private"])
    test.assertEqual((CONFIG / "config.json").read_bytes(), SAMPLE_CONFIG)


def registry_entry(key, name):
    """(type, value's text) as reg query prints them, or None when the key or value is
    missing."""
    for _ in range(3):
        queried = wine("reg", "query", key, "/v", name)
        if queried.returncode == 0:
            for line in queried.stdout.splitlines():
                fields = line.split(None, 2)
                if len(fields) == 3 and fields[0] == name:
                    return fields[1], fields[2]
        if "Unable to find the specified registry" in queried.stdout:
            return None
        # Reg prints the value or that it found none. Under load wine now and then ends a
        # process that it starts before the program runs (see the sc stand-in): then reg
        # printed nothing, and only then it is run again.
        if queried.stdout.strip():
            break
        sys.stderr.write("reg query %s /v %s printed nothing (exit code %d): %s; again\n"
                         % (key, name, queried.returncode, queried.stderr.strip() or "no errors"))
    raise AssertionError("reg query %s /v %s: exit code %d, output %r, errors %r"
                         % (key, name, queried.returncode, queried.stdout, queried.stderr))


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
