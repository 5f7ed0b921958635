"""Builds the MSI from the finished build tree (two versions of it, for an upgrade) and
installs, upgrades and removes it under wine's msiexec as an administrator would.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(os.environ["CORVANE_SOURCE_DIR"])
BUILD_DIR = pathlib.Path(os.environ["CORVANE_BUILD_DIR"])
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))

from harness import certificates, free_port  # noqa: E402
from wire import HANDSHAKE, RESPONSE  # noqa: E402
from harness import server_path  # noqa: E402
from windows_service import sc  # noqa: E402
from wine_services import (CONFIG, EVENT_SOURCE, PROGRAMS, SERVICE,  # noqa: E402
                           SERVICE_KEY, assert_service_registered, registry_value,
                           wine)

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


def product_code(msi):
    table = subprocess.run(["msiinfo", "export", str(msi), "Property"], capture_output=True,
                           text=True, check=True).stdout
    return re.search(r"^ProductCode\t(\S+)", table, re.MULTILINE).group(1)


class WindowsMsiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = pathlib.Path(tempfile.mkdtemp(prefix="corvane-msi-"))
        stage = cls.directory / "stage"
        subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(stage),
                        "--strip"], capture_output=True, check=True)
        cls.packages = {}
        for version in ("1.0.0", "1.0.1"):
            cls.packages[version] = cls.directory / ("corvane-%s.msi" % version)
            built = subprocess.run([str(SOURCE_DIR / "scripts" / "build-msi"), str(stage),
                                    version, str(cls.packages[version])],
                                   capture_output=True, text=True)
            if built.returncode != 0:
                raise AssertionError(built.stdout + built.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    def setUp(self):
        for directory in (CONFIG.parent, PROGRAMS):
            shutil.rmtree(directory, ignore_errors=True)
            self.addCleanup(shutil.rmtree, directory, True)
        self.addCleanup(SERVICE.remove)
        for package in self.packages.values():
            self.addCleanup(wine, "msiexec", "/x", server_path(package), "/qn")

    def msiexec(self, action, version):
        return wine("msiexec", action, server_path(self.packages[version]), "/qn")

    def assert_installed(self, version):
        code = product_code(self.packages[version])
        self.assertEqual(registry_value(UNINSTALL_KEY + "\\" + code, "DisplayVersion"), version)

    def serve_once(self, port, name):
        SERVICE.start()
        with SERVICE.connect(port, certificates().ca_path) as connection:
            self.assertEqual(connection.handshake(name=name), [HANDSHAKE, RESPONSE, 0, 0])
        stopped = SERVICE.stop()
        self.assertEqual(stopped.returncode, 0, stopped.stdout + stopped.stderr)
        self.assertEqual(SERVICE.wait_for_state("STOPPED"), 0)

    def test_install_serve_upgrade_and_uninstall_keep_the_configuration(self):
        installed = self.msiexec("/i", "1.0.0")
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assert_installed("1.0.0")
        assert_service_registered(self)
        for name in ("CorvaneServer.exe", "corvane-client.exe", "README.txt", "VERSIONS.txt",
                     "licenses/OpenSSL.txt", "licenses/mingw-w64.txt"):
            self.assertTrue((PROGRAMS / name).is_file(), name)
        self.assertTrue((CONFIG / "config.json").is_file())
        self.assertTrue((CONFIG / "certs").is_dir())
        self.assertTrue((CONFIG / "private").is_dir())

        # The operator's part: the chain and the key, and a port of this test's.
        port = free_port()
        config_text = '{"port": %d}\n' % port
        (CONFIG / "config.json").write_text(config_text)
        certificates().install(CONFIG)
        self.serve_once(port, "installed")

        upgraded = self.msiexec("/i", "1.0.1")
        self.assertEqual(upgraded.returncode, 0, upgraded.stdout + upgraded.stderr)
        self.assert_installed("1.0.1")
        self.assertIsNone(registry_value(
            UNINSTALL_KEY + "\\" + product_code(self.packages["1.0.0"]), "DisplayVersion"))
        assert_service_registered(self)
        self.assertEqual((CONFIG / "config.json").read_text(), config_text)
        self.serve_once(port, "upgraded")

        removed = self.msiexec("/x", "1.0.1")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        SERVICE.wait_until_removed()
        self.assertIsNone(registry_value(EVENT_SOURCE, "EventMessageFile"))
        self.assertFalse((PROGRAMS / "CorvaneServer.exe").exists())
        self.assertEqual((CONFIG / "config.json").read_text(), config_text)
        self.assertTrue((CONFIG / "certs" / "corvane-server.pem").is_file())
        self.assertTrue((CONFIG / "private" / "corvane-server.key.pem").is_file())

    def test_failing_custom_action_rolls_back_and_leaves_a_service_it_did_not_make(self):
        # A service of that name is there already, so creating it fails.
        other = sc("create", SERVICE.name, "binPath=", r"C:\windows\system32\notepad.exe")
        self.assertEqual(other.returncode, 0, other.stdout + other.stderr)
        installed = self.msiexec("/i", "1.0.0")
        self.assertNotEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertFalse((PROGRAMS / "CorvaneServer.exe").exists())
        self.assertIsNone(registry_value(EVENT_SOURCE, "EventMessageFile"))
        self.assertEqual(SERVICE.query()[0], "STOPPED")
        self.assertEqual(registry_value(SERVICE_KEY, "ImagePath"),
                         r"C:\windows\system32\notepad.exe")


if __name__ == "__main__":
    unittest.main()
