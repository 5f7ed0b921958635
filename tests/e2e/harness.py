"""Starts the real server binary for end-to-end tests.

CORVANE_SERVER_BINARY names the binary and CORVANE_SERVER_PLATFORM its platform: "linux",
or "windows" for CorvaneServer.exe, which runs under wine (in the WINEPREFIX of the
environment). The default is the binary's own: windows for a name ending in ".exe".

On Linux the binary holds a machine-wide lock in /run/lock and asks systemd over the system
bus whether the service runs. As root the harness runs it in a private mount namespace with
a /run/lock of its own and no system bus, so test runs of different people (and several
servers of one test) never collide, nor meet the machine's own service. Under wine the lock
is a named mutex of the wine prefix: the tests of one prefix run one after another.
Certificates are made per test run with the openssl command: a P-521 CA and a server
certificate for localhost signed by it.
"""
import json
import os
import pathlib
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVER_BINARY = os.environ.get("CORVANE_SERVER_BINARY", "build/CorvaneServer")
PLATFORM = os.environ.get("CORVANE_SERVER_PLATFORM",
                          "windows" if SERVER_BINARY.endswith(".exe") else "linux")
WINE = os.environ.get("CORVANE_WINE", "wine")

# For tests of what only one form has (Linux: /proc, signals, namespaces; Windows: the
# service control manager).
linux_only = unittest.skipUnless(PLATFORM == "linux", "Linux only")
windows_only = unittest.skipUnless(PLATFORM == "windows", "Windows only")
LISTENING = re.compile(r"Listening for incoming connections on port (\d+)\.")
SHUTDOWN_TEXT = "Corvane server shut down by user"

_certificates = None
_certificates_lock = threading.Lock()


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Certificates:
    """A CA and a server chain in a directory that lives as long as the test process."""

    def __init__(self):
        self.directory = pathlib.Path(tempfile.mkdtemp(prefix="corvane-e2e-certs-"))
        d = self.directory
        (d / "server.ext").write_text(
            "basicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        _openssl("ecparam", "-name", "secp521r1", "-genkey", "-noout", "-out", "ca.key", cwd=d)
        _openssl("req", "-x509", "-new", "-key", "ca.key", "-sha512", "-days", "365",
                 "-subj", "/CN=Corvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", "ca.pem", cwd=d)
        _openssl("ecparam", "-name", "secp521r1", "-genkey", "-noout", "-out", "server.key",
                 cwd=d)
        _openssl("req", "-new", "-key", "server.key", "-sha512", "-subj", "/CN=localhost",
                 "-out", "server.csr", cwd=d)
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-sha512", "-days", "365", "-extfile", "server.ext",
                 "-out", "server.pem", cwd=d)
        self.ca_path = d / "ca.pem"
        self.chain = (d / "server.pem").read_bytes() + self.ca_path.read_bytes()
        self.key = (d / "server.key").read_bytes()

    def install(self, config_dir):
        """Lays the chain and key out under the default names of a configuration directory."""
        (config_dir / "certs").mkdir(exist_ok=True)
        (config_dir / "private").mkdir(exist_ok=True)
        (config_dir / "certs" / "corvane-server.pem").write_bytes(self.chain)
        key_path = config_dir / "private" / "corvane-server.key.pem"
        key_path.write_bytes(self.key)
        key_path.chmod(0o600)


def certificates():
    global _certificates
    with _certificates_lock:
        if _certificates is None:
            _certificates = Certificates()
        return _certificates


def server_path(path):
    """A path as the server binary takes it: under wine, drive Z: is the Unix root."""
    if PLATFORM == "windows":
        return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")
    return str(path)


# The sockets that hold the ports free_port handed out, until the test process ends.
_reserved_ports = []


def free_port():
    """A port for a server to listen on. On Linux it stays reserved for the rest of the test
    process: a socket bound to it with SO_REUSEADDR and never listening lets the server
    (SO_REUSEADDR too) listen on it while the kernel hands it to no one else, before the
    server binds it and after it ends. Under wine the server binds its port exclusively, so
    there the port is only free at the moment it is chosen."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if PLATFORM != "linux":
        with s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 0))
    _reserved_ports.append(s)
    return s.getsockname()[1]


# Where the isolated server finds no system bus: a service of the machine's own systemd would
# refuse it.
NO_SYSTEM_BUS = "unix:path=/run/lock/no-system-bus"


def server_command(arguments, lock_dir):
    """The command that runs the binary with its arguments, its instance lock in lock_dir."""
    command = [SERVER_BINARY, *arguments]
    if PLATFORM == "windows":
        return [WINE] + command
    if os.geteuid() == 0:
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /run/lock && export DBUS_SYSTEM_BUS_ADDRESS=' + NO_SYSTEM_BUS
                + ' && exec "$@"', str(lock_dir)] + command
    return command


def make_config_dir(port, settings=None, prefix="corvane-e2e-"):
    """A fresh configuration directory: config.json with the port and any further settings,
    the chain and the key."""
    config_dir = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    certificates().install(config_dir)
    (config_dir / "config.json").write_text(json.dumps({"port": port, **(settings or {})}) + "\n")
    return config_dir


class NotifySocket:
    """The datagram socket that systemd hands a notify-type service, played by the test."""

    def __init__(self, directory):
        self.path = str(directory / "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def close(self):
        self.sock.close()

    def wait_for(self, assignment, timeout=10.0):
        """The first further message that holds the assignment as one of its lines."""
        return self.wait_for_match(re.compile("^%s$" % re.escape(assignment), re.M), timeout)

    def wait_for_match(self, pattern, timeout=10.0):
        """The first further message in which the compiled pattern matches."""
        assignment = pattern.pattern
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s within %.0f s; came: %r" % (assignment, timeout, seen))
            self.sock.settimeout(left)
            try:
                message = self.sock.recv(65536).decode()
            except socket.timeout:
                continue
            if pattern.search(message):
                return message
            seen.append(message)


class ServerProcess:
    """One running server; use as a context manager. `port` is the port it listens on.

    `config_dir_prefix` starts the name of its configuration directory; `arguments`, given
    that directory, returns the command line (by default -ConfigDir with it); `cwd` is its
    working directory; `settings` are further members of its config.json; `open_file_limit`
    sets its soft and hard open-file limit; `cgroup` is the directory of a cgroup it runs in.
    The server's output is read as UTF-8."""

    def __init__(self, port=None, start_timeout=20.0, environment=None,
                 config_dir_prefix="corvane-e2e-", arguments=None, cwd=None, settings=None,
                 open_file_limit=None, cgroup=None):
        chosen = free_port() if port is None else port
        self.config_dir = make_config_dir(chosen, settings, config_dir_prefix)
        self.lock_dir = self.config_dir / "lock"
        self.lock_dir.mkdir()
        self.ca_path = certificates().ca_path
        self._lines = queue.Queue()
        self.stdout_lines = []
        self.stderr_text = ""
        if arguments is None:
            arguments = lambda config_dir: ["-ConfigDir", server_path(config_dir)]
        command = server_command(arguments(self.config_dir), self.lock_dir)
        if open_file_limit is not None:
            # Soft and hard: the server raises its soft limit to the hard one.
            command = ["prlimit", "--nofile=%d:%d" % (open_file_limit, open_file_limit),
                       "--"] + command
        if cgroup is not None:
            command = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', str(cgroup)] + command
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, encoding="utf-8", cwd=cwd,
                                        env=None if environment is None
                                        else {**os.environ, **environment})
        self._stdout_reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._stdout_reader.start()
        self._stderr_chunks = []
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()
        line = self.wait_for_line(LISTENING, start_timeout)
        if line is None:
            try:
                # Its output may end a moment before the process does.
                code = self.process.wait(1)
            except subprocess.TimeoutExpired:
                code = None
            self.kill()
            self._stderr_reader.join(5)
            ended = ("still running after %.0f s" % start_timeout if code is None
                     else "exited with code %d (0x%08x)" % (code, code & 0xffffffff))
            raise RuntimeError("server did not start listening, %s: stdout %r, stderr %r"
                               % (ended, self.stdout_lines, "".join(self._stderr_chunks)))
        printed = int(LISTENING.search(line).group(1))
        self.port = printed if printed != 0 else chosen

    def _read_stdout(self):
        for line in self.process.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def _read_stderr(self):
        for chunk in self.process.stderr:
            self._stderr_chunks.append(chunk)

    def wait_for_line(self, pattern, timeout):
        """Returns the first further stdout line matching pattern, or None."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self._lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                self._lines.put(None)
                return None
            self.stdout_lines.append(line)
            if re.search(pattern, line):
                return line

    # Wine turns SIGINT into Ctrl+C for the program; its SIGTERM ends the process at once.
    STOP_SIGNAL = signal.SIGINT if PLATFORM == "windows" else signal.SIGTERM

    def stop(self, timeout=10.0):
        """Requests termination and returns (exit code, seconds until exit)."""
        started = time.monotonic()
        if self.process.poll() is None:
            self.process.send_signal(self.STOP_SIGNAL)
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("server did not end within %.0f s after %s"
                                 % (timeout, self.STOP_SIGNAL.name))
        elapsed = time.monotonic() - started
        self._collect_output()
        return code, elapsed

    def _collect_output(self):
        """Once the process has ended: the rest of its output in stdout_lines and stderr_text."""
        self._stdout_reader.join(5)
        self._stderr_reader.join(5)
        while self.wait_for_line(".", 0.01) is not None:
            pass
        self.stderr_text = "".join(self._stderr_chunks)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        if exc_type is not None:
            # What the server said last is the best clue to a failing test.
            state = ("ended with %d" % self.process.returncode
                     if self.process.poll() is not None else "was still running")
            self.kill()
            self._collect_output()
            sys.stderr.write("server %s; the last of its standard output:\n%s\n"
                             "its standard error:\n%s\n"
                             % (state, "\n".join(self.stdout_lines[-40:]),
                                self.stderr_text[-4000:]))
        self.kill()
        self.process.stdout.close()
        self.process.stderr.close()
        shutil.rmtree(self.config_dir, ignore_errors=True)
        return False


class SharedServerTestCase(unittest.TestCase):
    """Test cases that share one server; it must end cleanly after the last of them."""

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess()

    @classmethod
    def tearDownClass(cls):
        code, _ = cls.server.stop()
        cls.server.__exit__(None, None, None)
        if code != 0 or cls.server.stderr_text:
            raise AssertionError("server ended with %d: %s" % (code, cls.server.stderr_text))
