"""corvane-config-setup.exe under wine, on trees laid out as an earlier installation, an
administrator or another account left them: what it keeps, what it moves aside and what it
makes. Wine shows what another Unix user owns as another account's (wine_services).
"""
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(os.environ["CORVANE_SOURCE_DIR"])
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))

from harness import WINE, server_path  # noqa: E402
from wine_services import DRIVE_C, OTHER_UID, SAMPLE_CONFIG, chown_tree, wine  # noqa: E402

SETUP = os.environ["CORVANE_CONFIG_SETUP_BINARY"]
HANDLE_HOLDER = os.environ["CORVANE_HANDLE_HOLDER"]
SESSION_MANAGER = r"HKLM\System\CurrentControlSet\Control\Session Manager"
PENDING_RENAMES = "PendingFileRenameOperations"
LAYOUT = {"Config": None, "Config/certs": None, "Config/private": None,
          "Config/config.json": SAMPLE_CONFIG}
ADMINISTRATORS_TREE = {"Config": None, "Config/config.json": b'{"port": 40000}\n',
                       "Config/certs": None, "Config/certs/corvane-server.pem": b"chain",
                       "Config/private": None,
                       "Config/private/corvane-server.key.pem": b"key",
                       "backup": None, "backup/old.pem": b"old"}


def lay_out(root, tree):
    for name, content in sorted(tree.items()):
        path = root / name
        if content is None:
            path.mkdir(parents=True)
        else:
            path.write_bytes(content)


def read_tree(root):
    """{relative path: bytes, or None for a directory} of everything under root."""
    return {path.relative_to(root).as_posix(): None if path.is_dir() else path.read_bytes()
            for path in root.rglob("*")}


def lies_under(name, names):
    return any(name == n or name.startswith(n + "/") for n in names)


def without(tree, *names):
    return {name: content for name, content in tree.items() if not lies_under(name, names)}


def moved(*names):
    """What lies aside when the entries of ADMINISTRATORS_TREE so named were moved: each
    under its path in the tree."""
    tree = {name: content for name, content in ADMINISTRATORS_TREE.items()
            if lies_under(name, names)}
    for name in names:
        tree.update((str(parent), None) for parent in pathlib.PurePosixPath(name).parents[:-1])
    return tree


class ConfigSetupTest(unittest.TestCase):
    def setUp(self):
        # Under drive C:, where the installers' directory lies: Z: would do as well, but a
        # test's own folder keeps the prefix's ProgramData out of it.
        self.parent = pathlib.Path(tempfile.mkdtemp(prefix="corvane-setup-", dir=DRIVE_C))
        self.addCleanup(shutil.rmtree, self.parent, True)
        self.base = self.parent / "Corvane Server"

    def set_up(self):
        done = wine(SETUP, server_path(self.base))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def aside(self):
        """The tree moved aside, or None when nothing was."""
        found = list(self.parent.glob("Corvane Server.moved-*"))
        self.assertLessEqual(len(found), 1, found)
        return read_tree(found[0]) if found else None

    def test_makes_the_layout_and_keeps_what_it_made(self):
        self.set_up()
        self.assertEqual(read_tree(self.base), LAYOUT)
        (self.base / "Config" / "config.json").write_bytes(b'{"port": 40000}\n')
        self.assertEqual(self.set_up(), "")
        self.assertEqual(read_tree(self.base),
                         {**LAYOUT, "Config/config.json": b'{"port": 40000}\n'})
        self.assertIsNone(self.aside())

    def test_keeps_what_nobody_else_could_have_put_there_and_moves_the_rest_aside(self):
        key = "Config/private/corvane-server.key.pem"
        chain = "Config/certs/corvane-server.pem"
        certs_kept_empty = {**without(ADMINISTRATORS_TREE, "Config/certs"),
                            "Config/certs": None}
        # name: (what another account owns, what has a second name, what everyone may write
        # to (which wine shows for a Unix mode that lets others write), the tree after, what
        # lies aside, the reason given)
        cases = {
            "an administrator's tree is kept whole":
                ([], [], [], ADMINISTRATORS_TREE, None, None),
            "a tree another account made goes aside whole":
                ([""], [], [], LAYOUT, ADMINISTRATORS_TREE, "it is owned by"),
            "another account's key goes alone":
                ([key], [], [], without(ADMINISTRATORS_TREE, key), moved(key),
                 "it is owned by"),
            "another account's directory goes with what an administrator put in it":
                (["Config/certs"], [], [], certs_kept_empty, moved("Config/certs"),
                 "it is owned by"),
            "a file with a second name elsewhere goes":
                ([], [chain], [], without(ADMINISTRATORS_TREE, chain), moved(chain),
                 "it has 2 names"),
            "a tree that everyone could add to goes aside whole":
                ([], [], [""], LAYOUT, ADMINISTRATORS_TREE,
                 "its rights let Everyone change it"),
            "a directory that everyone could add to goes with what is in it":
                ([], [], ["Config/certs"], certs_kept_empty, moved("Config/certs"),
                 "its rights let Everyone change it"),
            "a key that everyone could write goes":
                ([], [], [key], without(ADMINISTRATORS_TREE, key), moved(key),
                 "its rights let Everyone change it"),
        }
        for name, (foreign, linked, writable, kept, aside, reason) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.parent)
                self.parent.mkdir()
                lay_out(self.base, ADMINISTRATORS_TREE)
                for relative in linked:
                    os.link(self.base / relative, self.parent / "elsewhere")
                for relative in foreign:
                    chown_tree(self.base / relative, OTHER_UID)
                for relative in writable:
                    path = self.base / relative
                    path.chmod(path.stat().st_mode | stat.S_IWOTH)
                output = self.set_up()
                self.assertEqual(read_tree(self.base), kept)
                self.assertEqual(self.aside(), aside)
                if reason:
                    self.assertRegex(output, r"^Moved .* aside to .*: %s" % reason)
                else:
                    self.assertEqual(output, "")

    def test_an_entry_held_open_moves_aside_at_the_next_start_and_the_run_fails(self):
        lay_out(self.base, ADMINISTRATORS_TREE)
        key = self.base / "Config" / "private" / "corvane-server.key.pem"
        chown_tree(key, OTHER_UID)
        holder = subprocess.Popen([WINE, HANDLE_HOLDER, server_path(key)], text=True,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait, 60)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), "held\n")
        self.addCleanup(wine, "reg", "delete", SESSION_MANAGER, "/v", PENDING_RENAMES, "/f")
        done = wine(SETUP, server_path(self.base))
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("is in use by another program and cannot be moved aside now", done.stderr)
        self.assertEqual(read_tree(self.base), ADMINISTRATORS_TREE)
        pending = wine("reg", "query", SESSION_MANAGER, "/v", PENDING_RENAMES).stdout
        aside, = self.parent.glob("Corvane Server.moved-*")
        self.assertIn("\\??\\%s\\0\\??\\%s" % (
            server_path(key), server_path(aside / "Config" / "private" / key.name)), pending)

    def test_moves_a_file_where_the_layout_has_a_directory(self):
        lay_out(self.base, {"Config": None, "Config/private": b"not a directory"})
        output = self.set_up()
        self.assertIn("it is not a directory", output)
        self.assertEqual(self.aside(), {"Config": None, "Config/private": b"not a directory"})
        self.assertEqual(read_tree(self.base), LAYOUT)

    def test_refuses_a_relative_directory(self):
        done = wine(SETUP, "Corvane Server", cwd=self.parent)
        self.assertEqual(done.returncode, 1)
        self.assertIn("Usage: corvane-config-setup <directory>", done.stderr)
        self.assertFalse(self.base.exists())


if __name__ == "__main__":
    unittest.main()
