"""Builds the MSI from the finished build tree (two versions of it, for an upgrade) and
installs, upgrades and removes it under wine's msiexec as an administrator would; an install
beside a service it did not make, and one that fails after it made the service.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(os.environ["CORVANE_SOURCE_DIR"])
BUILD_DIR = pathlib.Path(os.environ["CORVANE_BUILD_DIR"])
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))

from harness import certificates, free_port, server_path  # noqa: E402
from wire import HANDSHAKE, RESPONSE  # noqa: E402
from windows_service import sc  # noqa: E402
from wine_services import (CONFIG, EVENT_SOURCE, INSTALLED_PROGRAM, PROGRAMS,  # noqa: E402
                           SERVICE, SERVICE_KEY, assert_planted_configuration_unused,
                           assert_service_registered, plant_configuration, registry_value,
                           remove_configuration, wine)

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


def table_rows(msi, table):
    """The rows of one of the package's tables, each a list of its columns' texts."""
    exported = subprocess.run(["msiinfo", "export", str(msi), table], capture_output=True,
                              text=True, check=True).stdout
    # Three lines of column names, types and keys come first.
    return [line.split("\t") for line in exported.splitlines()[3:]]


def execute_sequence(msi):
    """The names of the package's InstallExecuteSequence actions, in the order they run."""
    rows = table_rows(msi, "InstallExecuteSequence")
    return [action for _, action in sorted((int(sequence), action)
                                           for action, _, sequence in rows)]


def product_code(msi):
    return dict(table_rows(msi, "Property"))["ProductCode"]


def msibuild(msi, *queries):
    for query in queries:
        subprocess.run(["msibuild", str(msi), "-q", query], capture_output=True, check=True)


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
        remove_configuration()
        shutil.rmtree(PROGRAMS, ignore_errors=True)
        self.addCleanup(shutil.rmtree, PROGRAMS, True)
        self.addCleanup(remove_configuration)
        self.addCleanup(SERVICE.remove)
        for package in self.packages.values():
            self.addCleanup(wine, "msiexec", "/x", server_path(package), "/qn")

    def msiexec(self, action, version):
        return wine("msiexec", action, server_path(self.packages[version]), "/qn")

    def installed_version(self, package):
        return registry_value(UNINSTALL_KEY + "\\" + product_code(package), "DisplayVersion")

    def assert_installed(self, version):
        self.assertEqual(self.installed_version(self.packages[version]), version)

    def assert_nothing_installed(self, package):
        self.assertIsNone(self.installed_version(package))
        self.assertFalse((PROGRAMS / "CorvaneServer.exe").exists())
        self.assertIsNone(registry_value(EVENT_SOURCE, "EventMessageFile"))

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
                     "licenses/OpenSSL.txt", "licenses/mingw-w64.txt", "licenses/rapidjson.txt"):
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

    def test_install_over_a_planted_configuration_uses_none_of_it(self):
        plant_configuration(free_port())
        installed = self.msiexec("/i", "1.0.0")
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        assert_planted_configuration_unused(self)

    def test_install_refuses_a_service_it_did_not_make_and_changes_nothing(self):
        # As the zip's install-service.cmd leaves the machine, or anything else.
        other = r"C:\windows\system32\notepad.exe"
        created = sc("create", SERVICE.name, "binPath=", other)
        self.assertEqual(created.returncode, 0, created.stdout + created.stderr)
        installed = self.msiexec("/i", "1.0.0")
        self.assertNotEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(SERVICE.query()[0], "STOPPED")
        self.assertEqual(registry_value(SERVICE_KEY, "ImagePath"), other)
        self.assert_nothing_installed(self.packages["1.0.0"])

    def failing(self, version):
        """The real package of the version with one more deferred action after all of its own:
        it writes down the service as it found it (into the returned file), then fails the
        installation."""
        package = self.directory / ("failing-%s.msi" % version)
        shutil.copy(self.packages[version], package)
        found = self.directory / "found-service.txt"
        found.unlink(missing_ok=True)
        self.addCleanup(wine, "msiexec", "/x", server_path(package), "/qn")
        msibuild(package,
                 "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES "
                 "('FailAfterAll', 3106, 'System64Folder', '\"[System64Folder]cmd.exe\" /c "
                 "[System64Folder]reg.exe query %s /v ImagePath > %s & exit 1')"
                 % (SERVICE_KEY, server_path(found)),
                 "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES "
                 "('FailAfterAll', 5899)")
        return package, found

    def test_failure_after_the_service_was_made_removes_it_again(self):
        package, found = self.failing("1.0.0")
        installed = wine("msiexec", "/i", server_path(package), "/qn")
        self.assertNotEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertIn(INSTALLED_PROGRAM, found.read_text(errors="replace"))
        self.assertFalse(SERVICE.exists())
        self.assert_nothing_installed(package)

    def test_after_a_failed_upgrade_the_machine_is_whole_and_the_upgrade_can_be_run_again(self):
        installed = self.msiexec("/i", "1.0.0")
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        port = free_port()
        config_text = '{"port": %d}\n' % port
        (CONFIG / "config.json").write_text(config_text)
        certificates().install(CONFIG)
        SERVICE.start()

        package, found = self.failing("1.0.1")
        upgraded = wine("msiexec", "/i", server_path(package), "/qn")
        self.assertNotEqual(upgraded.returncode, 0, upgraded.stdout + upgraded.stderr)
        # It failed after the earlier version was removed and its own service made.
        self.assertIn(INSTALLED_PROGRAM, found.read_text(errors="replace"))
        self.assertIsNone(self.installed_version(package))
        self.assertEqual((CONFIG / "config.json").read_text(), config_text)
        # Windows rolls the removal of the earlier version back with the rest: it is in the
        # upgrade's transaction, as the test of the sequence checks. Wine's installer runs the
        # removal as an installation of its own, done before the upgrade goes on, so there the
        # earlier version stays removed. Either way nothing is left half there.
        if self.installed_version(self.packages["1.0.0"]):
            assert_service_registered(self)
            self.serve_once(port, "kept")
        else:
            self.assertFalse(SERVICE.exists())
            self.assert_nothing_installed(package)

        upgraded = self.msiexec("/i", "1.0.1")
        self.assertEqual(upgraded.returncode, 0, upgraded.stdout + upgraded.stderr)
        self.assert_installed("1.0.1")
        assert_service_registered(self)
        self.serve_once(port, "upgraded")

    def test_service_settings_are_applied_after_its_creation_and_before_its_start(self):
        package = self.packages["1.0.0"]
        actions = execute_sequence(package)
        # A rollback action comes before the action that it undoes.
        self.assertLess(actions.index("CreateServiceRollback"), actions.index("CreateService"))
        self.assertLess(actions.index("CreateService"), actions.index("MsiConfigureServices"))
        self.assertLess(actions.index("MsiConfigureServices"), actions.index("StartServices"))
        # Wine's installer leaves MsiConfigureServices out; its settings are read back here:
        # failure actions also after a non-zero exit code (4), an unrestricted service SID (5).
        settings = {(name, config_type, argument) for _, name, _, config_type, argument, _
                    in table_rows(package, "MsiServiceConfig")}
        self.assertEqual(settings, {(SERVICE.name, "4", "1"), (SERVICE.name, "5", "1")})

    def test_the_earlier_version_is_removed_first_inside_the_upgrades_transaction(self):
        actions = execute_sequence(self.packages["1.0.1"])
        removal = actions.index("RemoveExistingProducts")
        # Inside: a failed upgrade's rollback restores the earlier version. First: the earlier
        # version's uninstall deletes the service, which this version then makes anew.
        self.assertLess(actions.index("InstallInitialize"), removal)
        for action in ("ProcessComponents", "SetUpConfig", "InstallFiles",
                       "CreateServiceRollback"):
            self.assertLess(removal, actions.index(action), action)


if __name__ == "__main__":
    unittest.main()
