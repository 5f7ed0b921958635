"""Fails when a source file includes a header it may not use.

Layers point one way: app -> server -> messaging -> net -> ssl -> utils, and
config -> utils. utils/ is a library per facility, and each layer names the
facilities it may use: base, under all; codec, io and thread on base; system on
io and codec. The one sanctioned way back up is app/application.h, the global
object that every thread reaches, and only for the code below app/ that needs it.
"""
import pathlib
import re
import sys

BASE = {"utils/base"}
IO = BASE | {"utils/io"}
CODEC = BASE | {"utils/codec"}
UTILS = IO | CODEC | {"utils/thread", "utils/system"}

# What each part (a folder, or a facility of utils/) may include besides itself.
BELOW = {
    "utils/base": set(),
    "utils/codec": BASE,
    "utils/io": BASE,
    "utils/thread": BASE,
    "utils/system": IO | CODEC,
    "ssl": IO,
    "net": {"ssl"} | IO,
    "messaging": {"net", "ssl"} | IO | CODEC,
    "server": {"messaging", "net", "ssl"} | UTILS,
    "config": UTILS - {"utils/thread"},
    "app": {"server", "messaging", "net", "ssl", "config"} | UTILS,
    # The client library takes the codecs and sockets; only its program answers to the
    # console and the termination request.
    "client": {"corvane", "messaging", "net", "ssl"} | IO | CODEC,
    # The client library's public headers (include/corvane/) name nothing behind them.
    "include": {"corvane"},
    # The Windows installers' configuration step: a program of its own.
    "setup": IO | {"utils/system"},
}
OWN_RULE = {
    "client/main.cpp": BELOW["client"] | {"utils/system"},
}
SANCTIONED = "app/application.h"
# Below app/, only these reach the application: the proxy, which holds its entry in the
# list of live proxies, counts its connection and hands jobs to the worker; the client
# connection, which takes the TLS context and the packet memory and registers its client;
# and the server-information jobs, which read the proxies and the fan-outs on the worker.
NEEDS_APPLICATION = {
    "server/proxy.h",
    "server/client_connection.h",
    "server/server_info_jobs.cpp",
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def part_of(path):
    """The part a file of the tree (or an included header) belongs to."""
    folders = path.split("/")
    if folders[0] == "utils" and len(folders) > 2:
        return "/".join(folders[:2])
    return folders[0]


def violations(root):
    for part, rule in BELOW.items():
        for path in sorted((root / part).rglob("*.[ch]*")):
            name = path.relative_to(root).as_posix()
            allowed = OWN_RULE.get(name, rule)
            for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                folder = part_of(target) if "/" in target else part
                if folder == part or folder in allowed:
                    continue
                if target == SANCTIONED and name in NEEDS_APPLICATION:
                    continue
                yield f"{name}: includes \"{target}\", which it may not use"


def main():
    found = list(violations(pathlib.Path(sys.argv[1])))
    for line in found:
        print(line)
    print(f"{len(found)} include(s) pointing where they may not")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
