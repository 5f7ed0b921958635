"""The installed client library as a program outside the tree meets it: installed with
`cmake --install`, found through CMake and through pkg-config, run against a real server, and
exporting nothing but its public API. In the Windows build, the DLL and an example cross-built
against it run under wine."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import PLATFORM, WINE, Certificates, ServerProcess, server_path
from wire import Connection

BUILD_DIR = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", ""))
SOURCE_DIR = pathlib.Path(os.environ["CORVANE_SOURCE_DIR"])
EXAMPLE = SOURCE_DIR / "examples"
# What the shared library may define: the public classes and functions of our namespace, their
# type information, and (Linux) the version node of its symbols.
ALLOWED_SYMBOL = re.compile(
    r"(corvane::|typeinfo for corvane::|typeinfo name for corvane::|vtable for corvane::)"
    r"|CORVANE_CLIENT_1$")
WINDOWS = PLATFORM == "windows"


def run(*args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} failed:\n{result.stdout}{result.stderr}")
    return result.stdout


# A program outside the tree is not built with the sanitizers that such a library needs loaded
# first; the library's code runs under them in the other tests.
@unittest.skipIf(os.environ.get("CORVANE_SANITIZE"), "a sanitizer build's library")
@unittest.skipUnless((BUILD_DIR / "CMakeCache.txt").exists(), "no build tree given")
class ClientLibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="corvane-library-"))
        # Also when a build below fails.
        cls.addClassCleanup(shutil.rmtree, cls.work)
        cls.prefix = cls.work / "prefix"
        for component in ("library", "development"):
            run("cmake", "--install", str(BUILD_DIR), "--prefix", str(cls.prefix),
                "--component", component)
        if WINDOWS:
            # The static library and pkg-config are for Linux; the SDK holds the DLL.
            cls.library = cls.prefix / "bin/libcorvane-client.dll"
            cls.programs = {"find_package": cls.build_with_cmake("shared", "OFF")}
            return
        cls.library = next(cls.prefix.glob("lib*/**/libcorvane-client.so.1"))
        cls.programs = {"find_package": cls.build_with_cmake("shared", "OFF"),
                        "find_package, static": cls.build_with_cmake("static", "ON"),
                        "pkg-config": cls.build_with_pkg_config()}

    @classmethod
    def build_with_cmake(cls, name, static):
        build = cls.work / f"build-{name}"
        toolchain = SOURCE_DIR / "cmake/mingw-w64-posix.cmake"
        cross = [f"-DCMAKE_TOOLCHAIN_FILE={toolchain}"] if WINDOWS else []
        run("cmake", "-S", str(EXAMPLE), "-B", str(build), f"-DCMAKE_PREFIX_PATH={cls.prefix}",
            f"-DCORVANE_EXAMPLE_STATIC={static}", "-DCMAKE_BUILD_TYPE=Release", *cross)
        run("cmake", "--build", str(build))
        if WINDOWS:
            # Found beside the program, as a Windows program ships it.
            shutil.copy(cls.library, build)
            return [WINE, str(build / "corvane-example.exe")], {}
        return [str(build / "corvane-example")], {}

    @classmethod
    def build_with_pkg_config(cls):
        libdir = cls.library.parent
        environment = {**os.environ, "PKG_CONFIG_PATH": str(libdir / "pkgconfig")}
        flags = run("pkg-config", "--cflags", "--libs", "corvane-client", env=environment).split()
        program = cls.work / "pkg-config-example"
        run("c++", "-std=c++20", "-o", str(program), str(EXAMPLE / "corvane_example.cpp"), *flags)
        # Nothing in the program says where the library is: the loader is told, as for a
        # prefix outside its search path.
        return [str(program)], {"LD_LIBRARY_PATH": str(libdir)}

    def start(self, program, server, ca_file, seconds):
        command, environment = program
        return subprocess.Popen(command + ["localhost", str(server.port), server_path(ca_file),
                                           seconds],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env={**os.environ, **environment})

    @unittest.skipUnless(WINDOWS, "the DLL's tables")
    def test_dll_exports_only_the_public_api_and_needs_only_system_dlls(self):
        tables = run("x86_64-w64-mingw32-objdump", "-p", str(self.library))
        exports = tables.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
        mangled = re.findall(r"\]\s+(\S+)", exports)
        names = run("c++filt", *mangled).splitlines()
        self.assertIn("corvane::Client::serve()", names)
        self.assertEqual([name for name in names if not ALLOWED_SYMBOL.match(name)], [])
        # OpenSSL and the compiler's run-time libraries are inside it.
        imported = re.findall(r"DLL Name: (\S+)", tables)
        self.assertEqual([name for name in imported if name.lower().startswith("lib")], [])

    @unittest.skipIf(WINDOWS, "an ELF shared library")
    def test_shared_library_exports_only_the_public_api(self):
        library = self.library
        symbols = run("nm", "-D", "--defined-only", "--demangle", "--format=posix", str(library))
        names = [re.sub(r"@@?\w+$", "", line.rsplit(" ", 3)[0]) for line in symbols.splitlines()]
        self.assertIn("corvane::Client::serve()", names)
        self.assertEqual([name for name in names if not ALLOWED_SYMBOL.match(name)], [])
        dynamic = run("objdump", "-p", str(library))
        self.assertRegex(dynamic, r"(?m)^\s*SONAME\s+libcorvane-client\.so\.1$")
        # OpenSSL comes from the system's shared library, with the system's security updates.
        self.assertRegex(dynamic, r"(?m)^\s*NEEDED\s+libssl\.so\.3$")

    def test_example_lists_the_clients_and_serves_until_its_time_is_up(self):
        with ServerProcess() as server, Connection(server.port, server.ca_path) as watcher:
            watcher.handshake(name="watcher")
            for way, program in self.programs.items():
                with self.subTest(built_with=way):
                    example = self.start(program, server, server.ca_path, "2")
                    self.addCleanup(example.kill)
                    lines = []
                    while not lines or not lines[-1].startswith("serving"):
                        line = example.stdout.readline()
                        if not line:
                            self.fail(f"the example ended early: {lines}, {example.stderr.read()}")
                        lines.append(line.rstrip("\n"))
                    self.assertRegex(lines[0],
                                     r"^client library 1\.0\.0, connected as [0-9a-f-]{36}$")
                    self.assertCountEqual(lines[2:-1], ["  watcher", "  corvane-example"])
                    # Serving, it stays connected until its time is up.
                    self.assertIn("corvane-example", watcher.server_info())
                    out, err = example.communicate(timeout=60)
                    self.assertEqual((example.returncode, out), (0, "done\n"), err)

    def test_certificate_error_thrown_in_the_library_is_caught_by_its_class(self):
        stranger = Certificates()
        with ServerProcess() as server:
            for way in set(self.programs) - {"pkg-config"}:
                with self.subTest(built_with=way):
                    example = self.start(self.programs[way], server, stranger.ca_path, "1")
                    out, err = example.communicate(timeout=60)
                    self.assertEqual(example.returncode, 1, out + err)
                    self.assertIn("the server's certificate was not accepted", err)


if __name__ == "__main__":
    unittest.main()
