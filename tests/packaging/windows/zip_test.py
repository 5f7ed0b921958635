"""Builds the Windows zip from the finished build tree and installs it as an operator would,
under wine: install-service.cmd (twice), the configuration in ProgramData, sc start, a
client served, uninstall-service.cmd.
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

from harness import certificates, free_port  # noqa: E402
from wire import HANDSHAKE, RESPONSE  # noqa: E402
from wine_services import (CONFIG, EVENT_SOURCE, INSTALLED_PROGRAM, PROGRAMS, SERVICE,  # noqa: E402
                           SERVICE_KEY, assert_service_registered, registry_value,
                           wine)

LICENSES = ["licenses/OpenSSL.txt", "licenses/fmt.txt", "licenses/gcc-runtime.txt",
            "licenses/libcbor.txt", "licenses/mingw-w64.txt"]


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
            self.names = sorted(n.split("/", 1)[1] for n in opened.namelist()
                                if not n.endswith("/"))
            opened.extractall(self.directory)
        (self.unpacked,) = self.directory.glob("CorvaneServer-*-windows-x64")
        for directory in (CONFIG.parent, PROGRAMS):
            shutil.rmtree(directory, ignore_errors=True)
            self.addCleanup(shutil.rmtree, directory, True)
        self.addCleanup(SERVICE.remove)

    def install(self):
        installed = wine("cmd", "/c", "install-service.cmd", cwd=self.unpacked)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)

    def serve_once(self, port, name):
        SERVICE.start()
        with SERVICE.connect(port, certificates().ca_path) as connection:
            self.assertEqual(connection.handshake(name=name), [HANDSHAKE, RESPONSE, 0, 0])

    def test_zip_holds_the_programs_their_texts_and_the_licenses(self):
        self.assertEqual(self.names, sorted(
            ["CorvaneServer.exe", "README.txt", "VERSIONS.txt", "config.json",
             "corvane-client.exe", "install-service.cmd", "uninstall-service.cmd"] + LICENSES))
        for text in ("README.txt", "VERSIONS.txt", "install-service.cmd"):
            content = (self.unpacked / text).read_bytes()
            self.assertEqual(content.count(b"\n"), content.count(b"\r\n"), text)
        versions = (self.unpacked / "VERSIONS.txt").read_text()
        for package in ("openssl", "libcbor", "fmtlib", "mingw-w64"):
            self.assertRegex(versions, r"(?m)^%s \d" % package)

    def test_installed_twice_the_service_runs_from_program_files_and_uninstalls(self):
        self.install()
        assert_service_registered(self)
        self.assertTrue((PROGRAMS / "CorvaneServer.exe").is_file())
        self.assertTrue((PROGRAMS / "licenses" / "OpenSSL.txt").is_file())

        # The operator's part: the chain and the key, and a port of this test's.
        port = free_port()
        (CONFIG / "config.json").write_text('{"port": %d}\n' % port)
        certificates().install(CONFIG)
        self.serve_once(port, "installed")

        # Run again while the service runs: it is replaced, the configuration stays.
        self.install()
        self.assertEqual(SERVICE.query(), ("STOPPED", 0))
        self.assertEqual(registry_value(SERVICE_KEY, "ImagePath"), '"%s"' % INSTALLED_PROGRAM)
        self.assertEqual((CONFIG / "config.json").read_text(), '{"port": %d}\n' % port)
        self.serve_once(port, "reinstalled")
        SERVICE.stop()
        self.assertEqual(SERVICE.wait_for_state("STOPPED"), 0)

        removed = wine("cmd", "/c", "uninstall-service.cmd", cwd=self.unpacked)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        SERVICE.wait_until_removed()
        self.assertIsNone(registry_value(EVENT_SOURCE, "EventMessageFile"))
        self.assertFalse(PROGRAMS.exists())
        self.assertTrue((CONFIG / "certs" / "corvane-server.pem").is_file())

    def test_install_stops_at_the_first_failing_step_and_says_which(self):
        (self.unpacked / "corvane-client.exe").unlink()
        installed = wine("cmd", "/c", "install-service.cmd", cwd=self.unpacked)
        self.assertEqual(installed.returncode, 1, installed.stdout + installed.stderr)
        self.assertIn("install-service: copying corvane-client.exe failed",
                      installed.stdout + installed.stderr)
        self.assertEqual(SERVICE.query(), (None, None))
        self.assertIsNone(registry_value(EVENT_SOURCE, "EventMessageFile"))


if __name__ == "__main__":
    unittest.main()
