"""Builds the Debian package from the finished build tree and checks what an operator gets.

The install check runs dpkg in a private mount namespace whose /etc, /usr and /var are
overlays on tmpfs, so the machine itself never sees the package, its user or its files.
"""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = pathlib.Path(os.environ["CORVANE_BUILD_DIR"])
SOURCE_DIR = pathlib.Path(os.environ["CORVANE_SOURCE_DIR"])
SERVER_BINARY = pathlib.Path(os.environ["CORVANE_SERVER_BINARY"])
CLIENT_BINARY = os.environ.get("CORVANE_CLIENT_BINARY", "")
# Built with the flags of the Debian package's programs (cmake/DistributionFlags.cmake).
DISTRIBUTION_FLAGS = os.environ.get("CORVANE_DISTRIBUTION_FLAGS") == "1"
# Lintian's verdict holds exactly for the package that `make package` builds: in another build
# type the machine code differs, and so do the bytes that strings(1) takes for misspelt words.
PACKAGE_BUILD = DISTRIBUTION_FLAGS and os.environ.get("CORVANE_BUILD_TYPE") == "RelWithDebInfo"
PACKAGING = SOURCE_DIR / "packaging"
UNIT = PACKAGING / "corvane-server.service"
CONFIG_DIR = "/etc/Corvane Server/Config"
CONFFILE = CONFIG_DIR + "/config.json"


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


PACKAGES = ["corvane-server", "libcorvane-client1", "libcorvane-client-dev"]


def build_packages(out_dir):
    """The packages of one cpack run, by name."""
    result = run("cpack", "-G", "DEB", "--config", str(BUILD_DIR / "CPackConfig.cmake"),
                 "-B", str(out_dir))
    if result.returncode != 0:
        raise AssertionError(f"cpack failed:\n{result.stdout}\n{result.stderr}")
    debs = {deb.name.split("_", 1)[0]: deb for deb in pathlib.Path(out_dir).glob("*.deb")}
    if sorted(debs) != sorted(PACKAGES):
        raise AssertionError(f"expected the packages {PACKAGES} in {out_dir}, found {debs}")
    return debs


def package_of_library(path):
    """The installed Debian package that holds a shared library, seen through usrmerge."""
    real = os.path.realpath(path)
    candidates = {path, real}
    for p in list(candidates):
        if p.startswith("/usr/lib/"):
            candidates.add(p[len("/usr"):])
        elif p.startswith("/lib/"):
            candidates.add("/usr" + p)
    for candidate in sorted(candidates):
        result = run("dpkg-query", "-S", candidate)
        if result.returncode == 0:
            return result.stdout.split(":", 1)[0].strip()
    raise AssertionError(f"no installed package holds {path}")


def shared_libraries(binary):
    """The libraries that the binary itself names; theirs are their own packages' business."""
    dynamic = run("objdump", "-p", str(binary))
    if dynamic.returncode != 0:
        raise AssertionError(f"objdump {binary} failed: {dynamic.stderr}")
    needed = set(re.findall(r"(?m)^\s*NEEDED\s+(\S+)$", dynamic.stdout))
    resolved = run("ldd", str(binary))
    if resolved.returncode != 0:
        raise AssertionError(f"ldd {binary} failed: {resolved.stderr}")
    for line in resolved.stdout.splitlines():
        match = re.match(r"\s*(\S+)\s+=>\s+(/\S+)", line)
        if match and match.group(1) in needed:
            yield match.group(2)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="corvane-package-")
        cls.debs = build_packages(cls.work.name)
        cls.deb = cls.debs["corvane-server"]
        cls.tree = pathlib.Path(cls.work.name) / "tree"
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), str(cls.tree)], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def field(self, name):
        return run("dpkg-deb", "-f", str(self.deb), name).stdout.strip()

    def programs(self):
        return [self.tree / "usr/sbin/CorvaneServer",
                self.tree / "usr/libexec/corvane-server/corvane-server-reload"] + (
            [self.tree / "usr/bin/corvane-client"] if CLIENT_BINARY else [])

    def test_control_fields_name_the_package_its_version_and_architecture(self):
        version_line = run(str(SERVER_BINARY), "-Version").stdout.splitlines()[0]
        program_version = version_line.rsplit(" ", 1)[1]
        architecture = run("dpkg", "--print-architecture").stdout.strip()
        for name, expected in [("Package", "corvane-server"), ("Version", program_version),
                               ("Architecture", architecture), ("Section", "net")]:
            with self.subTest(field=name):
                self.assertEqual(self.field(name), expected)
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        self.assertTrue(self.field("Description"))

    def test_depends_on_the_package_of_every_shared_library_the_programs_load(self):
        depends = {re.split(r"[\s(]", d.strip(), maxsplit=1)[0]
                   for d in self.field("Depends").split(",")}
        self.assertIn("adduser", depends, "postinst makes the service user with adduser")
        for binary in self.programs():
            for library in shared_libraries(binary):
                with self.subTest(binary=binary.name, library=library):
                    self.assertIn(package_of_library(library), depends)

    def test_holds_exactly_the_programs_unit_catalog_and_documentation(self):
        expected = {
            "usr/sbin/CorvaneServer": 0o755,
            "usr/libexec/corvane-server/corvane-server-reload": 0o755,
            CONFFILE.removeprefix("/"): 0o644,
            "lib/systemd/system/corvane-server.service": 0o644,
            "usr/lib/systemd/catalog/corvane-server.catalog": 0o644,
            "usr/share/doc/corvane-server/README.operators.md": 0o644,
            "usr/share/doc/corvane-server/copyright": 0o644,
            "usr/share/doc/corvane-server/changelog.gz": 0o644,
            "usr/share/man/man8/CorvaneServer.8.gz": 0o644,
            "usr/share/man/man5/corvane-server.json.5.gz": 0o644,
            "usr/share/lintian/overrides/corvane-server": 0o644,
        }
        if CLIENT_BINARY:
            expected["usr/bin/corvane-client"] = 0o755
            expected["usr/share/man/man1/corvane-client.1.gz"] = 0o644
        listing = run("dpkg-deb", "--contents", str(self.deb)).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(maxsplit=5)
            self.assertEqual(owner, "root/root", path)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = mode
        self.assertEqual(set(files), set(expected))
        for path, mode in expected.items():
            with self.subTest(path=path):
                self.assertEqual(os.stat(self.tree / path).st_mode & 0o7777, mode)
        for source, packaged in [(UNIT, "lib/systemd/system/corvane-server.service"),
                                 (PACKAGING / "corvane-server.catalog",
                                  "usr/lib/systemd/catalog/corvane-server.catalog")]:
            self.assertEqual((self.tree / packaged).read_bytes(), source.read_bytes(), packaged)

    def test_packaged_programs_are_stripped_and_run(self):
        for program in self.programs():
            with self.subTest(program=program.name):
                sections = run("readelf", "--section-headers", "--wide", str(program)).stdout
                unneeded = re.findall(r"\]\s+(\.symtab|\.debug_\w*|\.comment)\s", sections)
                self.assertEqual(unneeded, [], "not stripped")
        server = self.tree / "usr/sbin/CorvaneServer"
        result = run(str(server), "-Version")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, run(str(SERVER_BINARY), "-Version").stdout)

    @unittest.skipUnless(DISTRIBUTION_FLAGS, "built without the distribution's flags")
    def test_packaged_programs_carry_the_distribution_hardening(self):
        for program in self.programs():
            with self.subTest(program=program.name):
                result = run("readelf", "--file-header", "--program-headers", "--dynamic",
                             "--dyn-syms", "--wide", str(program))
                self.assertEqual(result.returncode, 0, result.stderr)
                elf = result.stdout
                imports = set(re.findall(r"\sUND\s+(\w+)", elf))
                fortified = {name for name in imports if re.fullmatch(r"__\w+_chk", name)}
                hardening = {
                    "position-independent": bool(re.search(r"\(FLAGS_1\)\s+Flags:.* PIE\b", elf)),
                    "read-only relocations": bool(re.search(r"(?m)^\s+GNU_RELRO\s", elf)),
                    "bound at start": bool(re.search(r"\(FLAGS\)\s+.*\bBIND_NOW\b", elf)),
                    "stack protector": "__stack_chk_fail" in imports,
                    "fortified calls": bool(fortified - {"__stack_chk_fail"}),
                }
                self.assertEqual(hardening, dict.fromkeys(hardening, True))

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    @unittest.skipUnless(PACKAGE_BUILD, "not the build of `make package`")
    def test_lintian_finds_nothing_but_the_overrides_and_each_has_its_reason(self):
        # One package at a time: given several packages without a source package, lintian
        # 2.116 reports each cleanly and still exits 2.
        for package, deb in self.debs.items():
            result = run("lintian", "--fail-on", "warning", "-EvIL", "+pedantic",
                         "--show-overrides", "--tag-display-limit", "0", str(deb))
            report = result.stdout + result.stderr
            with self.subTest(package=package):
                self.assertEqual(result.returncode, 0, report)
            lines = result.stdout.splitlines()
            tags = [line for line in lines if re.match(r"[A-Z]: ", line) and line[0] not in "NO"]
            with self.subTest(package=package):
                self.assertEqual(tags, [], report)
            # Lintian shows an override's reason, its comment, in the lines just before it.
            for number, line in enumerate(lines):
                if line.startswith("O: "):
                    with self.subTest(override=line):
                        self.assertTrue(number > 0 and lines[number - 1].startswith("N: "),
                                        "an override without its reason")

    def test_library_packages_hold_the_library_and_its_development_files(self):
        multiarch = run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").stdout.strip()
        lib = f"usr/lib/{multiarch}"
        expected = {
            "libcorvane-client1": {
                f"{lib}/libcorvane-client.so.1.0.0", f"{lib}/libcorvane-client.so.1",
                "usr/share/doc/libcorvane-client1/copyright",
                "usr/share/doc/libcorvane-client1/changelog.gz",
                "usr/share/lintian/overrides/libcorvane-client1"},
            "libcorvane-client-dev": {
                "usr/include/corvane/client.h", "usr/include/corvane/export.h",
                "usr/include/corvane/version.h", f"{lib}/libcorvane-client.so",
                f"{lib}/libcorvane-client.a", f"{lib}/pkgconfig/corvane-client.pc",
                f"{lib}/cmake/CorvaneClient/CorvaneClientConfig.cmake",
                f"{lib}/cmake/CorvaneClient/CorvaneClientConfigVersion.cmake",
                "usr/share/doc/libcorvane-client-dev/copyright",
                "usr/share/doc/libcorvane-client-dev/changelog.gz"},
        }
        for package, files in expected.items():
            with self.subTest(package=package):
                listing = run("dpkg-deb", "--contents", str(self.debs[package])).stdout
                packaged = {line.split(maxsplit=5)[5].removeprefix("./").split(" -> ")[0]
                            for line in listing.splitlines() if not line.startswith("d")}
                self.assertEqual(packaged, files)
        version = self.field("Version")
        with tempfile.TemporaryDirectory() as control:
            run("dpkg-deb", "--control", str(self.debs["libcorvane-client1"]), control)
            # Programs linked against 1.x take any later 1.y: the ABI only grows within a SONAME.
            self.assertEqual(pathlib.Path(control, "shlibs").read_text().strip(),
                             f"libcorvane-client 1 libcorvane-client1 (>= {version})")
            self.assertIn("activate-noawait ldconfig",
                          pathlib.Path(control, "triggers").read_text())
        depends = run("dpkg-deb", "-f", str(self.debs["libcorvane-client-dev"]), "Depends").stdout
        self.assertIn(f"libcorvane-client1 (= {version})", depends)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare")
                         and run("unshare", "--mount", "true").returncode == 0,
                         "installing needs a private mount namespace (root)")
    def test_installs_makes_user_and_directories_and_purges_cleanly(self):
        script = r"""
set -e
top=$3
mount -t tmpfs tmpfs "$top" || exit 77
for d in etc usr var; do
    mkdir "$top/$d.upper" "$top/$d.work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$top/$d.upper,workdir=$top/$d.work" \
        "/$d" || exit 77
done
# Rebuilding the manual page index is slow and beside the point here.
rm -f /var/lib/man-db/auto-update
dpkg -i "$1" >"$top/install.log" 2>&1 || { cat "$top/install.log"; exit 1; }
echo "user=$(getent passwd corvane | cut -d: -f1,6,7)"
echo "private=$(stat -c '%a %U:%G' "$2/private")"
echo "certs=$(stat -c '%a %U:%G' "$2/certs")"
echo "conffiles=$(dpkg-query -W -f='${Conffiles}' corvane-server | sed 's/ [0-9a-f]*$//')"
echo "verify=$(systemd-analyze verify /lib/systemd/system/corvane-server.service 2>&1)"
echo "catalog=$(journalctl --list-catalog | grep CorvaneServer | cut -d' ' -f1 | sort | tr '\n' ' ')"
touch "$2/private/operator.key.pem"
# What systemctl enable makes; purge must take it away with the unit.
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -s /lib/systemd/system/corvane-server.service \
    /etc/systemd/system/multi-user.target.wants/corvane-server.service
dpkg --purge corvane-server >"$top/purge.log" 2>&1 || { cat "$top/purge.log"; exit 1; }
echo "kept=$(ls "$2/private")"
echo "links=$(find /etc/systemd -name 'corvane-server*' | wc -l)"
rm "$2/private/operator.key.pem"
dpkg -i "$1" >/dev/null 2>&1 && dpkg --purge corvane-server >/dev/null 2>&1
echo "left=$(ls -d /etc/Corvane* /usr/sbin/CorvaneServer 2>/dev/null | wc -l)"
"""
        with tempfile.TemporaryDirectory() as scratch:
            result = run("unshare", "--mount", "--propagation", "private", "--fork",
                         "/bin/sh", "-c", script, "install", str(self.deb), CONFIG_DIR, scratch)
        if result.returncode == 77:
            self.skipTest(f"no overlay file systems here: {result.stderr.strip()}")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        facts = dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)
        self.assertEqual(facts["user"], "corvane:/nonexistent:/usr/sbin/nologin")
        self.assertEqual(facts["private"], "750 root:corvane")
        self.assertEqual(facts["certs"], "755 root:root")
        self.assertEqual(facts["conffiles"].strip(), CONFFILE, "dpkg does not know the conffile")
        self.assertEqual(facts["verify"], "", "the installed unit fails systemd-analyze verify")
        catalog_ids = re.findall(r"(?m)^-- ([0-9a-f]{32})$",
                                 (PACKAGING / "corvane-server.catalog").read_text())
        self.assertEqual(facts["catalog"].split(), sorted(catalog_ids),
                         "the journal catalog was not registered")
        self.assertEqual(facts["kept"], "operator.key.pem", "purge removed an operator's key")
        self.assertEqual(facts["left"], "0", "purge left the package's directories or files")
        self.assertEqual(facts["links"], "0", "purge left the unit's enable link behind")


class UnitFileTest(unittest.TestCase):
    def test_unit_passes_systemd_analyze_verify(self):
        # verify insists that the programs exist, so point it at those just built.
        text = UNIT.read_text()
        for installed, built in [
                (r"(?m)^ExecStart=/usr/sbin/CorvaneServer(?= |$)", f"ExecStart={SERVER_BINARY}"),
                (r"(?m)^ExecReload=/usr/libexec/corvane-server/corvane-server-reload(?= |$)",
                 f"ExecReload={BUILD_DIR / 'corvane-server-reload'}")]:
            self.assertRegex(text, installed)
            text = re.sub(installed, built, text)
        with tempfile.TemporaryDirectory() as work:
            unit = pathlib.Path(work) / UNIT.name
            unit.write_text(text)
            result = run("systemd-analyze", "verify", "--man=no", str(unit))
        # verify only warns about unknown keys and bad values: any output is a fault.
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_unit_exposure_is_below_one_and_a_half(self):
        with tempfile.TemporaryDirectory() as work:
            unit = pathlib.Path(work) / UNIT.name
            unit.write_text(UNIT.read_text())
            result = run("systemd-analyze", "security", "--offline=true", "--no-pager", str(unit))
        level = re.search(r"Overall exposure level for \S+: ([0-9.]+)", result.stdout)
        self.assertIsNotNone(level, result.stdout + result.stderr)
        self.assertLess(float(level.group(1)), 1.5, result.stdout)


if __name__ == "__main__":
    unittest.main()
