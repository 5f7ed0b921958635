"""Builds the Windows zip from the finished build tree and installs it as an operator would,
under wine: install-service.cmd (again over a running service, and again where a step
fails), the configuration in ProgramData, sc start, a client served, uninstall-service.cmd.

Every script runs from the unpacked folder, where a script of each tool's name is planted:
none of them may run.
"""
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

SOURCE_DIR = pathlib.Path(os.environ["CORVANE_SOURCE_DIR"])
BUILD_DIR = pathlib.Path(os.environ["CORVANE_BUILD_DIR"])
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))

from harness import WINE, certificates, free_port  # noqa: E402
from wire import HANDSHAKE, RESPONSE  # noqa: E402
from wine_services import (CONFIG, EVENT_SOURCE, INSTALLED_PROGRAM, PROGRAMS, SERVICE,  # noqa: E402
                           SERVICE_KEY, assert_planted_configuration_unused,
                           assert_service_registered, plant_configuration, registry_value,
                           remove_configuration, sc_stand_in, wine)

LICENSES = ["licenses/OpenSSL.txt", "licenses/fmt.txt", "licenses/gcc-runtime.txt",
            "licenses/libcbor.txt", "licenses/libmicrohttpd.txt", "licenses/mingw-w64.txt",
            "licenses/prometheus-cpp.txt", "licenses/rapidjson.txt"]
# What the scripts call; cmd would take a script of one of these names from the current
# folder before the program from PATH.
TOOLS = ["sc", "net", "reg", "icacls", "find"]
PLANTED_MARKER = "planted-tool-ran.txt"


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
        remove_configuration()
        shutil.rmtree(PROGRAMS, ignore_errors=True)
        self.addCleanup(shutil.rmtree, PROGRAMS, True)
        self.addCleanup(remove_configuration)
        wine("reg", "delete", EVENT_SOURCE, "/f")
        self.addCleanup(wine, "reg", "delete", EVENT_SOURCE, "/f")
        self.addCleanup(SERVICE.remove)
        self.environment = sc_stand_in(self)

    def run_script(self, script, folder=None):
        folder = folder or self.unpacked
        for tool in TOOLS:
            for extension in (".bat", ".cmd"):
                (folder / (tool + extension)).write_text(
                    '@echo %%~nx0>>"%%~dp0%s"\r\n' % PLANTED_MARKER)
        completed = wine("cmd", "/c", script, cwd=folder, env=self.environment)
        marker = folder / PLANTED_MARKER
        self.assertFalse(marker.exists(), "%s ran %s from the current folder"
                         % (script, marker.exists() and marker.read_text().split()))
        return completed

    def install(self):
        installed = self.run_script("install-service.cmd")
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        return installed

    def configure(self):
        """The operator's part: the chain and the key, and a port of this test's."""
        port = free_port()
        (CONFIG / "config.json").write_text('{"port": %d}\n' % port)
        certificates().install(CONFIG)
        return port

    def assert_serves(self, port, name):
        with SERVICE.connect(port, certificates().ca_path) as connection:
            self.assertEqual(connection.handshake(name=name), [HANDSHAKE, RESPONSE, 0, 0])

    def test_zip_holds_the_programs_their_texts_and_the_licenses(self):
        self.assertEqual(self.names, sorted(
            ["CorvaneServer.exe", "README.txt", "VERSIONS.txt", "config.json",
             "corvane-client.exe", "corvane-config-setup.exe", "install-service.cmd",
             "uninstall-service.cmd"] + LICENSES))
        for text in ("README.txt", "VERSIONS.txt", "install-service.cmd"):
            content = (self.unpacked / text).read_bytes()
            self.assertEqual(content.count(b"\n"), content.count(b"\r\n"), text)
        versions = (self.unpacked / "VERSIONS.txt").read_text()
        for package in ("openssl", "libcbor", "fmtlib", "libmicrohttpd", "prometheus-cpp",
                        "mingw-w64"):
            self.assertRegex(versions, r"(?m)^%s \d" % package)

    def test_installed_twice_the_service_is_updated_in_place_and_uninstalls(self):
        installed = self.install()
        assert_service_registered(self)
        self.assertEqual(registry_value(SERVICE_KEY, "ServiceSidType"), "0x1")  # unrestricted
        # Set through the service manager's call, which wine lacks (see the stand-in), not
        # written into the registry directly.
        self.assertIn("FailureActionsOnNonCrashFailures written", installed.stderr)
        self.assertTrue((PROGRAMS / "CorvaneServer.exe").is_file())
        self.assertTrue((PROGRAMS / "licenses" / "OpenSSL.txt").is_file())
        port = self.configure()
        SERVICE.start()
        self.assert_serves(port, "installed")

        # Run again while the service runs: changed in place, so a value of its key that the
        # script does not set stays; started again; the configuration stays.
        wine("reg", "add", SERVICE_KEY, "/v", "OperatorNote", "/d", "kept", "/f")
        self.install()
        self.assertEqual(registry_value(SERVICE_KEY, "OperatorNote"), "kept")
        self.assertEqual(registry_value(SERVICE_KEY, "ImagePath"), '"%s"' % INSTALLED_PROGRAM)
        self.assertEqual((CONFIG / "config.json").read_text(), '{"port": %d}\n' % port)
        self.assertEqual(sorted(p.name for p in PROGRAMS.iterdir()),
                         ["CorvaneServer.exe", "README.txt", "VERSIONS.txt", "config.json",
                          "corvane-client.exe", "licenses"])
        SERVICE.wait_for_state("RUNNING")
        self.assert_serves(port, "reinstalled")
        SERVICE.stop()
        self.assertEqual(SERVICE.wait_for_state("STOPPED"), 0)

        removed = self.run_script("uninstall-service.cmd")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        SERVICE.wait_until_removed()
        self.assertIsNone(registry_value(EVENT_SOURCE, "EventMessageFile"))
        self.assertFalse(PROGRAMS.exists())
        self.assertTrue((CONFIG / "certs" / "corvane-server.pem").is_file())

    def test_install_over_a_planted_configuration_uses_none_of_it(self):
        plant_configuration(free_port())
        self.install()
        assert_planted_configuration_unused(self)

    def test_a_first_install_with_a_file_missing_makes_nothing(self):
        (self.unpacked / "corvane-client.exe").unlink()
        installed = self.run_script("install-service.cmd")
        self.assertEqual(installed.returncode, 1, installed.stdout + installed.stderr)
        self.assertIn("install-service: finding corvane-client.exe beside install-service.cmd "
                      "failed; nothing was changed.", installed.stderr)
        self.assertEqual(SERVICE.query(), (None, None))
        self.assertIsNone(registry_value(EVENT_SOURCE, "EventMessageFile"))
        self.assertFalse(PROGRAMS.exists())

    def test_a_failed_run_over_a_running_service_leaves_it_running_whole_programs(self):
        self.install()
        port = self.configure()
        SERVICE.start()
        self.assert_serves(port, "installed")

        # (case, fault, message, whether the programs before the failing step are the new ones)
        cases = [
            ("VERSIONS.txt missing", lambda folder: (folder / "VERSIONS.txt").unlink(),
             "finding VERSIONS.txt beside install-service.cmd failed; nothing was changed.",
             False),
            ("the licenses missing", lambda folder: shutil.rmtree(folder / "licenses"),
             "finding the licenses beside install-service.cmd failed; nothing was changed.",
             False),
            # After the service was stopped: it starts again.
            ("a console open in the installed licenses folder", self.hold_licenses,
             "replacing licenses failed; nothing further was done.", True),
        ]
        for name, fault, message, replaced in cases:
            with self.subTest(name):
                folder = self.directory / "run"
                shutil.rmtree(folder, ignore_errors=True)
                shutil.copytree(self.unpacked, folder)
                # A build of its own, to tell the programs it installs from those it found.
                with open(folder / "CorvaneServer.exe", "ab") as program:
                    program.write(name.encode())
                before = (PROGRAMS / "CorvaneServer.exe").read_bytes()
                fault(folder)

                installed = self.run_script("install-service.cmd", folder)
                self.assertEqual(installed.returncode, 1, installed.stdout + installed.stderr)
                assert_service_registered(self)
                self.assertEqual((PROGRAMS / "CorvaneServer.exe").read_bytes(),
                                 (folder / "CorvaneServer.exe").read_bytes() if replaced
                                 else before)
                self.assertTrue((PROGRAMS / "licenses" / "OpenSSL.txt").is_file())
                SERVICE.wait_for_state("RUNNING")
                self.assert_serves(port, name)
                self.assertIn("install-service: " + message, installed.stderr)

    def hold_licenses(self, _unpacked):
        """A console whose current folder is the installed licenses folder, until the test
        ends: Windows and wine refuse to move a folder that a process works in."""
        holder = subprocess.Popen([WINE, "cmd", "/c", "echo ready& set /p line="],
                                  cwd=PROGRAMS / "licenses", stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait, 30)
        self.addCleanup(holder.stdin.close)
        ready, _, _ = select.select([holder.stdout], [], [], 30)
        self.assertTrue(ready and holder.stdout.readline().strip() == "ready",
                        "the console in %s did not start within 30 s" % (PROGRAMS / "licenses"))


if __name__ == "__main__":
    unittest.main()
