"""Fails when a source file includes a header of a layer above its own.

Layers point one way: app -> server -> messaging -> net -> ssl -> utils, and
config -> utils. The one sanctioned way back up is app/application.h, the global
object that every thread reaches, and only for the code below app/ that needs it.
"""
import pathlib
import re
import sys

BELOW = {
    "utils": set(),
    "ssl": {"utils"},
    "net": {"ssl", "utils"},
    "messaging": {"net", "ssl", "utils"},
    "server": {"messaging", "net", "ssl", "utils"},
    "config": {"utils"},
    "app": {"server", "messaging", "net", "ssl", "utils", "config"},
    "client": {"messaging", "net", "ssl", "utils"},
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


def violations(root):
    for layer, allowed in BELOW.items():
        for path in sorted((root / layer).rglob("*.[ch]*")):
            for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                folder = target.split("/", 1)[0] if "/" in target else layer
                if folder == layer or folder in allowed:
                    continue
                if target == SANCTIONED and path.relative_to(root).as_posix() in NEEDS_APPLICATION:
                    continue
                yield f"{path.relative_to(root)}: includes \"{target}\" of a layer above"


def main():
    found = list(violations(pathlib.Path(sys.argv[1])))
    for line in found:
        print(line)
    print(f"{len(found)} include(s) pointing up")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
