"""Builds the Windows zip from the finished build tree and installs it as an operator would,
under wine: install-service.cmd, the configuration in ProgramData, sc start, a client
served, uninstall-service.cmd.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

SOURCE_DIR = pathlib.Path(os.environ["CORVANE_SOURCE_DIR"])
BUILD_DIR = pathlib.Path(os.environ["CORVANE_BUILD_DIR"])
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))

from harness import WINE, certificates, free_port, server_path  # noqa: E402
from wire import HANDSHAKE, RESPONSE  # noqa: E402
from windows_service import Service, connect  # noqa: E402

EVENT_SOURCE = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\CorvaneServer"
PROGRAM_DATA_CONFIG = (pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c" / "ProgramData"
                       / "Corvane Server" / "Config")


def wine(*arguments, cwd=None):
    return subprocess.run([WINE, *arguments], capture_output=True, text=True, timeout=120,
                          cwd=cwd, stdin=subprocess.DEVNULL)


def registry_value(key, name):
    output = wine("reg", "query", key, "/v", name).stdout
    for line in output.splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[0] == name:
            return fields[2]
    return None


class WindowsZipTest(unittest.TestCase):
    def setUp(self):
        self.directory = pathlib.Path(tempfile.mkdtemp(prefix="corvane-zip-"))
        self.addCleanup(shutil.rmtree, self.directory, True)
        built = subprocess.run(["cpack", "-G", "ZIP", "--config",
                                str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(self.directory)],
                               capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        (archive,) = self.directory.glob("*.zip")
        with zipfile.ZipFile(archive) as opened:
            self.names = sorted(pathlib.PurePosixPath(n).name for n in opened.namelist())
            opened.extractall(self.directory)
        (self.installed,) = self.directory.glob("CorvaneServer-*-windows-x64")
        shutil.rmtree(PROGRAM_DATA_CONFIG.parent, ignore_errors=True)
        self.addCleanup(shutil.rmtree, PROGRAM_DATA_CONFIG.parent, True)

    def test_installed_service_starts_from_program_data_and_uninstalls(self):
        self.assertEqual(self.names, ["CorvaneServer.exe", "README.txt", "config.json",
                                      "corvane-client.exe", "install-service.cmd",
                                      "uninstall-service.cmd"])
        service = Service("CorvaneServer")
        installed = wine("cmd", "/c", "install-service.cmd", cwd=self.installed)
        self.addCleanup(service.remove)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        service_key = r"HKLM\SYSTEM\CurrentControlSet\Services\CorvaneServer"
        self.assertEqual(registry_value(service_key, "Start"), "0x2")  # automatic
        program = server_path(self.installed / "CorvaneServer.exe")
        self.assertEqual(registry_value(service_key, "ImagePath"), '"%s"' % program)
        self.assertEqual(registry_value(EVENT_SOURCE, "EventMessageFile"), program)
        self.assertEqual(registry_value(EVENT_SOURCE, "TypesSupported"), "0x7")

        # The operator's part: the chain and the key, and a port of this test's.
        self.assertTrue((PROGRAM_DATA_CONFIG / "config.json").is_file())
        port = free_port()
        (PROGRAM_DATA_CONFIG / "config.json").write_text('{"port": %d}\n' % port)
        certificates().install(PROGRAM_DATA_CONFIG)
        service.start()
        with connect(port, certificates().ca_path) as connection:
            self.assertEqual(connection.handshake(name="installed"), [HANDSHAKE, RESPONSE, 0, 0])
        service.stop()
        self.assertEqual(service.wait_for_state("STOPPED"), 0)

        removed = wine("cmd", "/c", "uninstall-service.cmd", cwd=self.installed)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        service.wait_until_gone()
        self.assertIsNone(registry_value(EVENT_SOURCE, "EventMessageFile"))


if __name__ == "__main__":
    unittest.main()
