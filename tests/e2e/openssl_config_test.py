"""Which OpenSSL configuration the server reads. On Linux the system's applies (and
OPENSSL_CONF names another), as administrators there expect. On Windows none is read,
wherever it lies: its default place and OPENSSL_CONF may be paths that any user can create,
and a configuration can make OpenSSL load a DLL into the server.
"""
import os
import pathlib
import shutil
import tempfile
import unittest

from harness import PLATFORM, ServerProcess, server_path
from wire import HANDSHAKE, RESPONSE, Connection

MARKER_MODULE = os.environ.get("CORVANE_OPENSSL_MARKER")


def config_loading(module):
    """A configuration that keeps OpenSSL's default provider and loads the module."""
    return ("openssl_conf = openssl_init\n\n"
            "[openssl_init]\nproviders = provider_section\n\n"
            "[provider_section]\ndefault = default_section\nmarker = marker_section\n\n"
            "[default_section]\nactivate = 1\n\n"
            "[marker_section]\nmodule = %s\nactivate = 1\n" % module)


@unittest.skipUnless(MARKER_MODULE, "needs CORVANE_OPENSSL_MARKER")
class OpenSslConfigurationTest(unittest.TestCase):
    def setUp(self):
        self.directory = pathlib.Path(tempfile.mkdtemp(prefix="corvane-openssl-conf-"))
        self.addCleanup(shutil.rmtree, self.directory, True)
        # OpenSSL reads a backslash as an escape; Windows takes forward slashes too.
        self.text = config_loading(server_path(MARKER_MODULE).replace("\\", "/"))
        self.config = self.directory / "openssl.cnf"
        self.config.write_text(self.text)
        self.marker = self.directory / "marker"

    def plant(self, path):
        """Writes the configuration there; the directories it made go again afterwards."""
        made = path.parent
        while not made.parent.exists():
            made = made.parent
        if not made.exists():
            self.addCleanup(shutil.rmtree, made, True)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(self.text)
        self.addCleanup(path.unlink, missing_ok=True)

    def start_and_serve(self, cwd=None):
        environment = {"OPENSSL_CONF": server_path(self.config),
                       "CORVANE_MARKER_FILE": server_path(self.marker)}
        with ServerProcess(environment=environment, cwd=cwd) as server:
            with Connection(server.port, server.ca_path) as connection:
                self.assertEqual(connection.handshake(name="configured"),
                                 [HANDSHAKE, RESPONSE, 0, 0])
            code, _ = server.stop()
            self.assertEqual(code, 0, server.stderr_text)

    @unittest.skipUnless(PLATFORM == "linux", "Linux only")
    def test_linux_server_reads_the_configuration_that_openssl_conf_names(self):
        self.start_and_serve()
        self.assertTrue(self.marker.exists(), "the module named in OPENSSL_CONF was not loaded")

    @unittest.skipUnless(PLATFORM == "windows", "Windows only")
    def test_windows_server_reads_no_configuration_from_any_place(self):
        drive_c = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c"
        # Where the programs' OpenSSL would look: its compiled-in directory, and the one that
        # a build with the builder's cache as its prefix compiled in, which a service
        # resolves on drive C:.
        self.plant(drive_c / "Program Files" / "Corvane Server" / "OpenSSL" / "ssl"
                   / "openssl.cnf")
        old_prefix = pathlib.PurePosixPath(os.environ["CORVANE_WINDOWS_DEPS"])
        self.plant(drive_c / old_prefix.relative_to("/") / "ssl" / "openssl.cnf")
        self.start_and_serve(cwd=drive_c)
        self.assertFalse(self.marker.exists(), "a module named in a configuration was loaded")


if __name__ == "__main__":
    unittest.main()
