"""A server held at a small task limit (a cgroup's pids.max): it names that limit at the start
and, at it, turns clients away by its near-limit rule instead of failing to start threads."""
import os
import pathlib
import re
import ssl
import unittest

from harness import PLATFORM, ServerProcess
from wire import HANDSHAKE, RESPONSE, Connection, connect_tcp_only

PIDS_MAX = 64
LIMIT = re.compile(r"The server holds at most (\d+) connections, set by pids\.max of the cgroup ")


def make_cgroup(name):
    """A new cgroup that limits tasks, or None where this process cannot make one: the pids
    controller of a version 1 hierarchy, or the root of a version 2 one that hands it on."""
    v1 = pathlib.Path("/sys/fs/cgroup/pids")
    v2 = pathlib.Path("/sys/fs/cgroup")
    if (v1 / "cgroup.procs").exists():
        parent = v1
    elif "pids" in (v2 / "cgroup.subtree_control").read_text().split() \
            if (v2 / "cgroup.subtree_control").exists() else False:
        parent = v2
    else:
        return None
    try:
        group = parent / name
        group.mkdir()
    except OSError:
        return None
    (group / "pids.max").write_text("%d\n" % PIDS_MAX)
    return group


@unittest.skipUnless(PLATFORM == "linux", "Linux only")
class TaskLimitTest(unittest.TestCase):
    def setUp(self):
        self.cgroup = make_cgroup("corvane-e2e-%d" % os.getpid())
        if self.cgroup is None:
            self.skipTest("no cgroup with a pids controller can be made here")
        self.addCleanup(self.cgroup.rmdir)
        self.server = ServerProcess(port=0, settings={"listen": ["::"]}, cgroup=self.cgroup)
        self.addCleanup(self.server.kill)

    def connect(self, name, host="127.0.0.1"):
        connection = Connection(self.server.port, self.server.ca_path, host=host)
        self.addCleanup(connection.close)
        self.assertEqual(connection.handshake(name=name), [HANDSHAKE, RESPONSE, 0, 0])
        return connection

    def assert_refused(self, host):
        with self.assertRaises((OSError, ssl.SSLError), msg="a client from %s got in" % host):
            Connection(self.server.port, self.server.ca_path, host=host).close()

    def test_at_the_limit_clients_are_turned_away_by_the_rule_and_the_others_served(self):
        named = [line for line in self.server.stdout_lines if LIMIT.search(line)]
        self.assertEqual(len(named), 1, self.server.stdout_lines)
        limit = int(LIMIT.search(named[0]).group(1))
        self.assertLess(limit, PIDS_MAX)

        # The limit, reached by clients that identified themselves and three unfinished
        # handshakes of one IPv6 host.
        clients = [self.connect("c%d" % i) for i in range(limit - 3)]
        silent = [connect_tcp_only(self.server.port, host="::1") for _ in range(3)]
        for connection in silent:
            self.addCleanup(connection.close)
        # Another address makes room by turning away that host's oldest unfinished one, while
        # that host, holding the most of what is left, is turned away; also far beyond the
        # tasks the cgroup has.
        clients.append(self.connect("honest", host="127.0.0.2"))
        self.assert_refused("::1")
        flood = [connect_tcp_only(self.server.port, host="::1") for _ in range(2 * PIDS_MAX)]
        for connection in flood:
            connection.settimeout(10)
            self.assertEqual(connection.recv(1), b"", "a flood connection was kept")
            connection.close()

        self.assertEqual(len(clients[0].server_info()), limit - 2)
        code, _ = self.server.stop()
        self.assertEqual(code, 0)
        self.assertEqual(self.server.stderr_text, "", "a thread failed to start")


if __name__ == "__main__":
    unittest.main()
