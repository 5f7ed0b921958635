"""Paths beyond ASCII: on the command line, in config.json and in the profile directory.

Every name here is outside the ANSI code pages of Western Windows, so under wine a
conversion through one shows as a fault."""
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import (PLATFORM, SHUTDOWN_TEXT, WINE, ServerProcess, certificates, free_port,
                     server_command, server_path)
from wire import HANDSHAKE, RESPONSE, Connection

CYRILLIC = "\u0416\u0443\u043a"  # Жук
KEYS = "\u041a\u043b\u044e\u0447\u0438 \u2713"  # "Ключи ✓"
CLIENT_BINARY = os.environ.get("CORVANE_CLIENT_BINARY", "")
PROFILE = "\u041f\u0440\u043e\u0444\u0438\u043b\u044c \u4e2d"  # "Профиль 中"


def shown(path):
    """A path as the server shows it."""
    text = server_path(path)
    return text if PLATFORM == "linux" else text.replace("/", "\\")


def wine_reg_string(text):
    """A text as wine's registry files hold it: '\\' doubled, the rest beyond ASCII as \\x."""
    return "".join(c if 32 <= ord(c) < 127 and c not in '\\"' else
                   ("\\" + c if c in '\\"' else "\\x%04x" % ord(c)) for c in text)


class PrivateWinePrefix:
    """A wine prefix of its own, sharing the test prefix's drive C, in which the user's
    roaming application data folder is `appdata`."""

    def __init__(self, appdata):
        source = pathlib.Path(os.environ["WINEPREFIX"])
        self.path = pathlib.Path(tempfile.mkdtemp(prefix="corvane-prefix-"))
        for name in ("system.reg", "userdef.reg", ".update-timestamp"):
            shutil.copy2(source / name, self.path / name)
        (self.path / "drive_c").symlink_to(source / "drive_c")
        (self.path / "dosdevices").mkdir()
        (self.path / "dosdevices" / "c:").symlink_to("../drive_c")
        (self.path / "dosdevices" / "z:").symlink_to("/")
        value = '"AppData"="%s"' % wine_reg_string(server_path(appdata))
        user = (source / "user.reg").read_text(encoding="utf-8")
        user, count = re.subn(r'^"AppData"=(str\(2\):)?".*"$', lambda _: value, user,
                              flags=re.M)
        if count == 0:
            raise AssertionError("the wine prefix names no AppData folder")
        (self.path / "user.reg").write_text(user, encoding="utf-8")

    def close(self):
        subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(self.path)},
                       check=False, capture_output=True)
        shutil.rmtree(self.path, ignore_errors=True)


class UnicodePathTest(unittest.TestCase):
    def assert_serves_and_stops(self, server):
        with Connection(server.port, server.ca_path) as connection:
            self.assertEqual(connection.handshake(name=CYRILLIC), [HANDSHAKE, RESPONSE, 0, 0])
        code, _ = server.stop()
        self.assertEqual(code, 0, server.stderr_text)
        self.assertIn(SHUTDOWN_TEXT, server.stdout_lines)

    def test_configuration_directory_with_cyrillic_name(self):
        with ServerProcess(config_dir_prefix=CYRILLIC + "-") as server:
            self.assertIn('Using configuration file "%s"' % shown(server.config_dir / "config.json"),
                          server.stdout_lines)
            self.assert_serves_and_stops(server)

    def test_certificate_and_key_paths_beyond_ascii_in_config_json(self):
        def arguments(config_dir):
            keys = config_dir / KEYS
            keys.mkdir()
            (config_dir / "certs" / "corvane-server.pem").rename(keys / "chain.pem")
            (config_dir / "private" / "corvane-server.key.pem").rename(keys / "key.pem")
            config = json.loads((config_dir / "config.json").read_text())
            config["serverCertificate"] = {"certificatePath": server_path(keys / "chain.pem"),
                                           "privateKeyPath": server_path(keys / "key.pem")}
            (config_dir / "config.json").write_text(json.dumps(config, ensure_ascii=False),
                                                    encoding="utf-8")
            return ["-ConfigDir", server_path(config_dir)]

        with ServerProcess(arguments=arguments) as server:
            self.assert_serves_and_stops(server)

    def test_error_names_a_path_beyond_ascii(self):
        empty = pathlib.Path(tempfile.mkdtemp(prefix=CYRILLIC + "-"))
        lock_dir = empty / "lock"
        lock_dir.mkdir()
        try:
            result = subprocess.run(
                server_command(["-ConfigDir", server_path(empty)], lock_dir),
                stdin=subprocess.DEVNULL, capture_output=True, encoding="utf-8", timeout=60)
        finally:
            shutil.rmtree(empty, ignore_errors=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn('FATAL ERROR: could not find the TLS certificate file at "%s"\n'
                      % shown(empty / "certs" / "corvane-server.pem"), result.stderr)

    def test_configuration_in_a_profile_directory_beyond_ascii(self):
        profile = pathlib.Path(tempfile.mkdtemp(prefix=PROFILE + "-"))
        config_dir = profile / "Corvane Server" / "Config"
        config_dir.mkdir(parents=True)
        certificates().install(config_dir)
        (config_dir / "config.json").write_text('{"port": %d}\n' % free_port())
        prefix = PrivateWinePrefix(profile) if PLATFORM == "windows" else None
        environment = ({"WINEPREFIX": str(prefix.path)} if prefix
                       else {"XDG_CONFIG_HOME": str(profile)})
        try:
            # No -ConfigDir: the configuration is found in the profile's default location.
            with ServerProcess(environment=environment, arguments=lambda _: [],
                               start_timeout=60.0) as server:
                self.assertIn('Using configuration file "%s"' % shown(config_dir / "config.json"),
                              server.stdout_lines)
                self.assert_serves_and_stops(server)
        finally:
            if prefix:
                prefix.close()
            shutil.rmtree(profile, ignore_errors=True)

    @unittest.skipUnless(CLIENT_BINARY, "no corvane-client built")
    def test_our_client_takes_its_name_and_ca_file_beyond_ascii(self):
        def client(*arguments):
            command = [CLIENT_BINARY, *arguments]
            return [WINE] + command if PLATFORM == "windows" else command

        with ServerProcess() as server:
            ca_dir = pathlib.Path(tempfile.mkdtemp(prefix=KEYS + "-"))
            self.addCleanup(shutil.rmtree, ca_dir, True)
            shutil.copy(server.ca_path, ca_dir / "ca.pem")
            common = ["--port", str(server.port), "--ca-file", server_path(ca_dir / "ca.pem")]
            connected = subprocess.Popen(client(*common, "--name", CYRILLIC, "connect"),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, encoding="utf-8")
            try:
                self.assertIn('as "%s"' % CYRILLIC, connected.stdout.readline())
                info = subprocess.run(client(*common, "info"), stdin=subprocess.DEVNULL,
                                      capture_output=True, encoding="utf-8", timeout=60)
                self.assertEqual(info.returncode, 0, info.stderr)
                self.assertIn(CYRILLIC, info.stdout.splitlines())
            finally:
                connected.send_signal(signal.SIGINT)
                connected.communicate(timeout=30)
            code, _ = server.stop()
            self.assertEqual(code, 0, server.stderr_text)


if __name__ == "__main__":
    unittest.main()
