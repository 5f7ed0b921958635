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

from harness import ServerProcess, linux_only, server_path, windows_only
from wire import HANDSHAKE, RESPONSE, Connection

# Read, this fails OpenSSL's initialisation and so the server's start: diagnostics make a
# configuration error fatal, and the provider module it names cannot be loaded.
POISONED_CONFIG = """openssl_conf = openssl_init

[openssl_init]
config_diagnostics = 1
providers = provider_section

[provider_section]
marker = marker_section

[marker_section]
module = corvane-marker.dll
activate = 1
"""


class OpenSslConfigurationTest(unittest.TestCase):
    def setUp(self):
        self.directory = pathlib.Path(tempfile.mkdtemp(prefix="corvane-openssl-conf-"))
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.config = self.directory / "openssl.cnf"
        self.config.write_text(POISONED_CONFIG)

    def plant(self, path):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(POISONED_CONFIG)
        self.addCleanup(path.unlink)

    @linux_only
    def test_linux_server_reads_the_configuration_that_openssl_conf_names(self):
        with self.assertRaisesRegex(RuntimeError, "FATAL ERROR"):
            ServerProcess(environment={"OPENSSL_CONF": str(self.config)}, start_timeout=10)

    @windows_only
    def test_windows_server_reads_no_configuration_from_any_place(self):
        drive_c = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c"
        # Where the programs' OpenSSL would look: its compiled-in directory, and the
        # directory that a build with the builder's cache as its prefix compiled in, which
        # a service resolves on drive C:.
        self.plant(drive_c / "Program Files" / "Corvane Server" / "OpenSSL" / "ssl"
                   / "openssl.cnf")
        old_prefix = pathlib.PurePosixPath(os.environ["CORVANE_WINDOWS_DEPS"])
        self.plant(drive_c / old_prefix.relative_to("/") / "ssl" / "openssl.cnf")
        with ServerProcess(environment={"OPENSSL_CONF": server_path(self.config)},
                           cwd=drive_c) as server:
            with Connection(server.port, server.ca_path) as connection:
                self.assertEqual(connection.handshake(name="unconfigured"),
                                 [HANDSHAKE, RESPONSE, 0, 0])
            code, _ = server.stop()
            self.assertEqual(code, 0, server.stderr_text)


if __name__ == "__main__":
    unittest.main()
