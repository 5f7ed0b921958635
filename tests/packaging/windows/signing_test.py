"""Makes the Windows packages from the finished build tree as make package-windows does, with
and without a code-signing certificate of the test's own CA and a time-stamping server of
its own on loopback, and checks the Authenticode signatures with osslsigncode against that
CA.
"""
import http.server
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading
import unittest
import zipfile

SOURCE_DIR = pathlib.Path(os.environ["CORVANE_SOURCE_DIR"])
BUILD_DIR = pathlib.Path(os.environ["CORVANE_BUILD_DIR"])
PUBLISHER = "Corvane Signing Test"
TSA_CONFIG = """[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {serial}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
ess_cert_id_alg = sha256
"""


def run(*command, env=None, cwd=None):
    completed = subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd)
    if completed.returncode != 0:
        raise AssertionError("%s failed: %s%s" % (" ".join(map(str, command)), completed.stdout,
                                                 completed.stderr))
    return completed


class Authority:
    """A CA with a code-signing certificate and a time-stamping certificate below it."""

    def __init__(self, directory):
        self.directory = directory
        self.ca = directory / "ca.pem"
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                      "-subj", "/CN=Corvane Signing Test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign")
        self.signer, self.signer_key = self._issue("signer", "/CN=%s" % PUBLISHER,
                                                   "codeSigning")
        self.tsa, self.tsa_key = self._issue("tsa", "/CN=Corvane Time Stamping Test",
                                             "critical,timeStamping")

    def _openssl(self, *arguments):
        run("openssl", *arguments, cwd=self.directory)

    def _issue(self, name, subject, usage):
        (self.directory / (name + ".cnf")).write_text(
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=%s\n" % usage)
        self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject)
        self._openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                      "-CAcreateserial", "-days", "2", "-extfile", name + ".cnf",
                      "-out", name + ".pem")
        return self.directory / (name + ".pem"), self.directory / (name + ".key")


class TimeStampingServer:
    """An RFC 3161 server on loopback: each request is answered by openssl ts."""

    def __init__(self, authority):
        config = authority.directory / "tsa-config.cnf"
        config.write_text(TSA_CONFIG.format(serial=authority.directory / "tsa-serial"))
        (authority.directory / "tsa-serial").write_text("01\n")
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                with tempfile.TemporaryDirectory() as scratch:
                    query = pathlib.Path(scratch) / "query"
                    reply = pathlib.Path(scratch) / "reply"
                    query.write_bytes(self.rfile.read(int(self.headers["Content-Length"])))
                    run("openssl", "ts", "-reply", "-config", str(config), "-queryfile",
                        str(query), "-signer", str(authority.tsa), "-inkey",
                        str(authority.tsa_key), "-chain", str(authority.ca), "-out",
                        str(reply))
                    body = reply.read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        self.http = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.http.server_address[1]
        self.thread = threading.Thread(target=self.http.serve_forever)
        self.thread.start()

    def close(self):
        self.http.shutdown()
        self.thread.join()
        self.http.server_close()


class WindowsSigningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = pathlib.Path(tempfile.mkdtemp(prefix="corvane-signing-"))
        cls.authority = Authority(cls.directory)
        cls.tsa = TimeStampingServer(cls.authority)

    @classmethod
    def tearDownClass(cls):
        cls.tsa.close()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def packages(self, name, **signing):
        """The programs of the zip, its VERSIONS.txt and the MSI, made with the signing
        settings of make package-windows in the environment."""
        env = {**os.environ, **{"CORVANE_SIGN_" + key.upper(): str(value)
                                for key, value in signing.items()}}
        output = self.directory / name
        run("cpack", "-G", "ZIP", "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B",
            str(output), env=env)
        (archive,) = output.glob("*.zip")
        with zipfile.ZipFile(archive) as opened:
            opened.extractall(output)
        (unpacked,) = output.glob("CorvaneServer-*-windows-x64")
        run("cmake", "--install", str(BUILD_DIR), "--prefix", str(output / "stage"), "--strip",
            env=env)
        msi = output / "corvane.msi"
        run(str(SOURCE_DIR / "scripts" / "build-msi"), str(output / "stage"), "1.0.0",
            str(msi), env=env)
        signed = [unpacked / "CorvaneServer.exe", unpacked / "corvane-client.exe", msi]
        return signed, (unpacked / "VERSIONS.txt").read_text()

    def verify(self, path):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", str(self.authority.ca),
                               "-TSA-CAfile", str(self.authority.ca), "-in", str(path)],
                              capture_output=True, text=True)

    def test_signed_programs_and_msi_verify_and_fail_once_a_byte_changed(self):
        for timestamped in (False, True):
            with self.subTest(timestamped=timestamped):
                timestamp = {"timestamp": self.tsa.url} if timestamped else {}
                files, versions = self.packages(
                    "signed-%s" % timestamped, cert=self.authority.signer,
                    key=self.authority.signer_key, **timestamp)
                self.assertIn("signed (Authenticode) by CN=%s" % PUBLISHER, versions)
                for path in files:
                    verified = self.verify(path)
                    self.assertEqual(verified.returncode, 0, path.name + verified.stdout)
                    self.assertEqual("Timestamp Server Signature verification: ok"
                                     in verified.stdout, timestamped, path.name)
                    content = bytearray(path.read_bytes())
                    content[len(content) // 2] ^= 1
                    path.write_bytes(content)
                    changed = self.verify(path)
                    self.assertNotEqual(changed.returncode, 0, path.name)
                    self.assertIn("MISMATCH", changed.stdout, path.name)

    def test_without_a_certificate_nothing_is_signed_and_versions_says_so(self):
        files, versions = self.packages("unsigned")
        self.assertIn("Not signed: Windows shows no publisher", versions)
        for path in files:
            verified = self.verify(path)
            self.assertNotEqual(verified.returncode, 0, path.name)
            self.assertRegex(verified.stdout + verified.stderr, "(?i)no signature", path.name)


if __name__ == "__main__":
    unittest.main()
