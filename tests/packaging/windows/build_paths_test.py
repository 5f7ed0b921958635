"""No path of the machine that built them in the Windows programs: on Windows a path without
a drive letter lies on the current drive, where any user may create it, and the paths tell
nothing a user needs. Checked in the unstripped programs of the build tree, whose debug
information names every source file, so the stripped ones of the packages are covered too.
"""
import os
import pathlib
import unittest

BUILD_DIR = pathlib.Path(os.environ["CORVANE_BUILD_DIR"])
PROGRAMS = [pathlib.Path(os.environ["CORVANE_SERVER_BINARY"]),
            pathlib.Path(os.environ["CORVANE_CLIENT_BINARY"])]


def build_machine_paths():
    deps = pathlib.Path(os.environ["CORVANE_WINDOWS_DEPS"])
    paths = {"build directory": BUILD_DIR.resolve(),
             "source directory": pathlib.Path(os.environ["CORVANE_SOURCE_DIR"]).resolve(),
             "dependency cache": deps.resolve().parent,
             "home directory": pathlib.Path.home().resolve()}
    return {name: str(path).rstrip("/") + "/" for name, path in paths.items()}


class BuildPathTest(unittest.TestCase):
    def test_programs_name_no_directory_of_the_build_machine(self):
        paths = build_machine_paths()
        for program in PROGRAMS:
            content = program.read_bytes()
            for name, path in paths.items():
                for encoding in ("utf-8", "utf-16-le"):
                    with self.subTest(program=program.name, path=name, encoding=encoding):
                        self.assertNotIn(path.encode(encoding), content,
                                         "%s names the %s %s" % (program.name, name, path))


if __name__ == "__main__":
    unittest.main()
