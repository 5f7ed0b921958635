"""What the Windows programs carry: a version resource and an application manifest, no
path of the machine that built them (on Windows a path without a drive letter lies on the
current drive, where any user may create it), and no import of a DLL that the system would
look for beside the program. Checked in the unstripped programs of the build tree, whose
debug information names every source file, so the stripped ones of the packages are covered
too.
"""
import os
import pathlib
import re
import subprocess
import unittest

BUILD_DIR = pathlib.Path(os.environ["CORVANE_BUILD_DIR"])
PROGRAMS = [pathlib.Path(os.environ[name]) for name in (
    "CORVANE_SERVER_BINARY", "CORVANE_CLIENT_BINARY", "CORVANE_CONFIG_SETUP_BINARY")]


# The system loads these from System32 whatever folder the program runs from: the KnownDLLs
# of Windows 10 and 11, and ntdll, which every process has before its imports are resolved.
# A program may run from the folder of the unpacked zip, as administrator from
# install-service.cmd, where a DLL of any other name beside it would be loaded instead of the
# system's.
SYSTEM_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
    "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "kernelbase.dll",
    "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ntdll.dll", "ole32.dll",
    "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll",
    "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll",
}
# API sets are names the loader maps to system DLLs; no file of that name is looked for.
API_SET = re.compile(r"(api|ext)-ms-win-[a-z0-9-]+\.dll")


def imported_dlls(program):
    listing = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(program)],
                             capture_output=True, text=True, check=True).stdout
    return {name.lower() for name in re.findall(r"^\s*DLL Name: (\S+)$", listing, re.M)}


def build_machine_paths():
    deps = pathlib.Path(os.environ["CORVANE_WINDOWS_DEPS"])
    paths = {"build directory": BUILD_DIR.resolve(),
             "source directory": pathlib.Path(os.environ["CORVANE_SOURCE_DIR"]).resolve(),
             "dependency cache": deps.resolve().parent,
             "home directory": pathlib.Path.home().resolve()}
    return {name: str(path).rstrip("/") + "/" for name, path in paths.items()}


def version_string(key, value):
    """A string of the version resource: key and value in UTF-16, the value aligned to 4."""
    return (re.escape((key + "\0").encode("utf-16-le")) + b"(?:\0\0)?"
            + re.escape((value + "\0").encode("utf-16-le")))


class WindowsProgramTest(unittest.TestCase):
    def test_programs_name_no_directory_of_the_build_machine(self):
        paths = build_machine_paths()
        for program in PROGRAMS:
            content = program.read_bytes()
            for name, path in paths.items():
                for encoding in ("utf-8", "utf-16-le"):
                    with self.subTest(program=program.name, path=name, encoding=encoding):
                        self.assertNotIn(path.encode(encoding), content,
                                         "%s names the %s %s" % (program.name, name, path))

    def test_programs_carry_their_version_and_manifest(self):
        for program in PROGRAMS:
            content = program.read_bytes()
            with self.subTest(program=program.name):
                for key, value in (("ProductName", "Corvane Server"),
                                   ("OriginalFilename", program.name),
                                   ("ProductVersion", "1.0.0.0")):
                    self.assertRegex(content, version_string(key, value))
                self.assertIn(b"<longPathAware", content)
                # The compatibility id of Windows 10 and 11.
                self.assertIn(b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", content)

    def test_programs_import_only_dlls_the_system_loads_from_system32(self):
        for program in PROGRAMS:
            with self.subTest(program=program.name):
                imported = imported_dlls(program)
                self.assertIn("kernel32.dll", imported)
                self.assertEqual({name for name in imported - SYSTEM_DLLS
                                  if not API_SET.fullmatch(name)}, set())


if __name__ == "__main__":
    unittest.main()
