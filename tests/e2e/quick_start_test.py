"""The commands that the README's quick start and the documents in docs/ show, run as they are
written, from a directory laid out as the source tree after a build.

The server is started by the command that `make run` runs once its build is done, in network
and mount namespaces of its own: there it has the documented port to itself and a /run/lock
of its own. The documented commands run in its network namespace. Code blocks marked
`quick-start` (the README) and `dev-server` (docs/) hold the commands; every line of a shell
block is one command, and a Python block is one program.
"""
import ast
import os
import pathlib
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import NO_SYSTEM_BUS, SERVER_BINARY, SHUTDOWN_TEXT, linux_only

SOURCE = pathlib.Path(os.environ.get("CORVANE_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
CLIENT_BINARY = os.environ.get("CORVANE_CLIENT_BINARY", "build/client/corvane-client")
CONNECT_LINE = "Connect a client with:"


def blocks(path, mark):
    """(language, text) of each code block of the file whose info string is `language mark`."""
    text = (SOURCE / path).read_text(encoding="utf-8")
    return re.findall(r"^```(\w+) " + re.escape(mark) + r"\n(.*?)^```$", text,
                      re.MULTILINE | re.DOTALL)


def shell_commands(found):
    return [line for language, text in found if language == "sh"
            for line in text.splitlines() if line.strip()]


def make_run_recipe():
    """What `make run` runs after its prerequisites, as make itself prints it."""
    # A newcomer's environment: a make above this test (`make test BUILD_DIR=…`) exports its
    # variables, which would change the recipe.
    environment = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME", "LANG", "LC_ALL")}
    printed = subprocess.run(["make", "--no-print-directory", "-n", "run"], cwd=SOURCE,
                             env=environment, check=True, capture_output=True, text=True)
    return printed.stdout.strip().splitlines()[-1]


class Lines:
    """The lines of a stream, read on a thread of its own."""

    def __init__(self, stream):
        self.seen = []
        self._all = []
        self._queue = queue.Queue()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            self._all.append(line.rstrip("\n"))
            self._queue.put(self._all[-1])
        self._queue.put(None)

    def all(self):
        """Every line, once the stream has ended."""
        self._thread.join(timeout=30)
        return self._all

    def wait_for(self, predicate, what, timeout=60.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError("no %s; came: %r" % (what, self.seen))
            self.seen.append(line)
            if predicate(line):
                return line


class DevServer:
    """`make run`'s server in `tree`, a directory laid out as the source tree after a build
    (scripts/, build/CorvaneServer, build/client/)."""

    def __init__(self, tree):
        self.tree = tree
        self.lock_dir = pathlib.Path(tempfile.mkdtemp(prefix="corvane-quick-start-lock-"))
        # make runs a recipe without shell syntax itself, with no shell between: exec it.
        self.process = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
             'ip link set lo up && mount --bind "$0" /run/lock && export '
             'DBUS_SYSTEM_BUS_ADDRESS=' + NO_SYSTEM_BUS + ' && eval "exec $1"',
             str(self.lock_dir), make_run_recipe()],
            cwd=tree, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, start_new_session=True)
        self.stdout = Lines(self.process.stdout)
        self.stderr = Lines(self.process.stderr)
        try:
            self.stdout.wait_for(lambda line: line == CONNECT_LINE, "client command printed")
            self.client_command = self.stdout.wait_for(lambda line: True, "client command").strip()
        except AssertionError as error:
            self.close()
            raise AssertionError("%s; standard error: %r" % (error, self.stderr.all())) from None

    def popen(self, command, **options):
        """A command as a user types it in the tree, in the server's network namespace."""
        # The package as `pip install clients/python` would install it, for the Python that
        # runs the suite (it has cbor2).
        environment = dict(os.environ, PYTHONPATH=str(SOURCE / "clients/python"),
                           PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
        return subprocess.Popen(["nsenter", "--target", str(self.process.pid), "--net", "--",
                                 *command], cwd=self.tree, env=environment,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, **options)

    def run(self, command_line, timeout=30):
        with self.popen(["sh", "-c", command_line]) as process:
            try:
                out, err = process.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                raise
        return process.returncode, out, err

    def interrupt(self):
        """Ctrl+C in the terminal of `make run`: SIGINT to all of its processes."""
        os.killpg(self.process.pid, signal.SIGINT)
        return self.process.wait(timeout=30)

    def close(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self.stdout.all()
        self.stderr.all()
        self.process.stdout.close()
        self.process.stderr.close()
        shutil.rmtree(self.lock_dir, ignore_errors=True)


def built_tree():
    tree = pathlib.Path(tempfile.mkdtemp(prefix="corvane-quick-start-"))
    (tree / "build").mkdir()
    (tree / "scripts").symlink_to(SOURCE / "scripts")
    (tree / "build/CorvaneServer").symlink_to(pathlib.Path(SERVER_BINARY).resolve())
    (tree / "build/client").symlink_to(pathlib.Path(CLIENT_BINARY).resolve().parent)
    return tree


@linux_only
@unittest.skipUnless(os.geteuid() == 0, "needs root for network and mount namespaces")
class QuickStartTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = built_tree()
        cls.server = DevServer(cls.tree)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.tree)

    def test_make_run_prints_the_client_command_of_the_quick_start(self):
        commands = shell_commands(blocks("README.md", "quick-start"))
        self.assertEqual(commands[0], "make run")
        # The suite itself, which runs this test.
        self.assertEqual(commands[-1], "make test")
        self.assertEqual(commands[1:-1], [self.server.client_command])

    def test_the_client_command_lists_the_client_itself(self):
        status, out, err = self.server.run(self.server.client_command)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "corvane-client\n")

    def test_every_documented_dev_server_command_works(self):
        documents = sorted((SOURCE / "docs").glob("*.md"))
        found = {path.name: blocks(path, "dev-server") for path in documents}
        self.assertTrue(any(found.values()), "no dev-server block in docs/")
        for name, document_blocks in found.items():
            for command in shell_commands(document_blocks):
                with self.subTest(document=name, command=command):
                    if command.split()[-1] == "connect":
                        self.check_stays_connected(command)
                    else:
                        self.check_completes(command)
            for program in [text for language, text in document_blocks if language == "python"]:
                with self.subTest(document=name, program=program.splitlines()[0]):
                    self.check_python_example(program)

    def check_completes(self, command):
        status, out, err = self.server.run(command)
        self.assertEqual(status, 0, err)
        if command.startswith("openssl s_client"):
            self.assertIn("Verify return code: 0 (ok)", out)
        else:
            self.assertRegex(out, r"corvane-(client|python)")

    def check_stays_connected(self, command):
        with self.server.popen(["sh", "-c", "exec " + command]) as client:
            try:
                Lines(client.stdout).wait_for(lambda line: line.startswith("Connected to "),
                                              "connection of " + command, timeout=30)
                client.send_signal(signal.SIGINT)
                self.assertEqual(client.wait(timeout=30), 0, client.stderr.read())
            finally:
                client.kill()

    def check_python_example(self, program):
        with self.server.popen(["python3", "-u", "-c", program]) as example:
            try:
                names = ast.literal_eval(Lines(example.stdout).wait_for(
                    lambda line: True, "server information", timeout=30))
                self.assertTrue(names)
                # It serves until stopped: still connected, it is listed to others.
                status, out, err = self.server.run(self.server.client_command)
                self.assertEqual(status, 0, err)
                self.assertLessEqual(set(names), set(out.splitlines()))
            finally:
                example.kill()


@linux_only
@unittest.skipUnless(os.geteuid() == 0, "needs root for network and mount namespaces")
class MakeRunTest(unittest.TestCase):
    def setUp(self):
        self.tree = built_tree()
        self.addCleanup(shutil.rmtree, self.tree)

    def start(self):
        server = DevServer(self.tree)
        self.addCleanup(server.close)
        return server

    def test_ctrl_c_shuts_the_server_down_with_its_texts(self):
        server = self.start()
        self.assertEqual(server.interrupt(), 0)
        server.stdout.wait_for(lambda line: line == SHUTDOWN_TEXT, "shutdown text")
        self.assertEqual(server.stderr.all(), [])

    def test_the_configuration_is_kept_and_another_port_is_named(self):
        server = self.start()
        self.assertEqual(server.interrupt(), 0)
        config = self.tree / "build/dev-config"
        ca = (config / "certs/corvane-dev-ca.pem").read_bytes()
        (config / "config.json").write_text(
            (config / "config.json").read_text().replace("39344", "39345"))
        server = self.start()
        self.assertEqual((config / "certs/corvane-dev-ca.pem").read_bytes(), ca)
        self.assertIn(" --port 39345 ", server.client_command)
        status, out, err = server.run(server.client_command)
        self.assertEqual((status, out, err), (0, "corvane-client\n", ""))


if __name__ == "__main__":
    unittest.main()
