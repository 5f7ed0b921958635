"""The monitor: /metrics, /connections and /healthz over plain HTTP beside the TLS clients."""
import datetime
import http.client
import json
import pathlib
import re
import resource
import select
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request
import uuid

from harness import ServerProcess, free_port
from wire import HANDSHAKE, RESPONSE, Connection, connect_tcp_only, handshake_payload

# The connections the server's monitor serves at once (app/http_listener.h).
MONITOR_CONNECTIONS = 16


def wait_until(what, probe, timeout=20.0):
    """probe() once it returns something true; an assertion naming `what` when it never does."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(0.05)
    raise AssertionError("%s did not happen within %.0f s; last seen: %r" % (what, timeout, last))


def sample(text, name, labels=""):
    """The value of one sample of the exposition text."""
    match = re.search(r"^%s%s (\S+)$" % (re.escape(name), re.escape(labels)), text, re.MULTILINE)
    return None if match is None else float(match.group(1))


class MonitoredServer(unittest.TestCase):
    def setUp(self):
        self.monitor_port = free_port()
        self.server = ServerProcess(
            settings={"monitor": {"address": "127.0.0.1", "port": self.monitor_port}})
        self.addCleanup(self.server.__exit__, None, None, None)

    def stop_server(self):
        code, _ = self.server.stop()
        self.assertEqual(code, 0, self.server.stderr_text)
        self.assertEqual(self.server.stderr_text, "")

    def get(self, path, method="GET", headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.monitor_port, timeout=10)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type"), response.read().decode()
        finally:
            connection.close()

    def metrics(self):
        status, content_type, body = self.get("/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(content_type.startswith("text/plain; version=0.0.4"), content_type)
        return body

    def connect(self, name, client_uuid=None):
        connection = Connection(self.server.port, self.server.ca_path)
        self.addCleanup(connection.close)
        self.assertEqual(connection.handshake(name=name, client_uuid=client_uuid),
                         [HANDSHAKE, RESPONSE, 0, 0])
        return connection


class MetricsTest(MonitoredServer):
    def test_metrics_count_what_the_clients_did_and_pass_promtool(self):
        self.connect("first").server_info()
        self.connect("second")
        # A client that leaves in its TLS handshake.
        connect_tcp_only(self.server.port).close()
        def counted():
            text = self.metrics()
            return sample(text, "corvane_handshakes_failed_total", '{handshake="tls"}') == 1 \
                and text
        text = wait_until("the failed TLS handshake counted", counted)

        self.assertEqual(sample(text, "corvane_clients_connected"), 2)
        self.assertEqual(sample(text, "corvane_connections_accepted_total"), 3)
        self.assertEqual(sample(text, "corvane_clients_registered_total"), 2)
        self.assertEqual(sample(text, "corvane_connections_ended_total",
                                '{cause="tls_handshake_failed"}'), 1)
        self.assertEqual(sample(text, "corvane_server_info_requests_total"), 1)
        self.assertEqual(sample(text, "corvane_build_info", '{version="1.0"}'), 1)
        self.assertEqual(sample(text, "corvane_reloads_total", '{outcome="failed"}'), 0)
        self.assertGreater(sample(text, "corvane_incomplete_packet_memory_limit_bytes"), 0)
        self.assertGreaterEqual(sample(text, "corvane_connection_threads"), 2)
        self.assertGreater(sample(text, "corvane_connection_limit"), 2)
        expiry = sample(text, "corvane_certificate_expiry_timestamp_seconds")
        self.assertGreater(expiry, time.time())

        check = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, "")
        self.stop_server()

    def test_paths_and_arguments_that_are_refused(self):
        cases = [
            ("unknown path", "GET", "/", 404),
            ("limit of nothing", "GET", "/connections?limit=0", 400),
            ("limit above the page", "GET", "/connections?limit=5001", 400),
            ("limit not a number", "GET", "/connections?limit=ten", 400),
            ("negative offset", "GET", "/connections?offset=-1", 400),
            ("offset with trailing text", "GET", "/connections?offset=1x", 400),
            ("a method that is not GET", "POST", "/metrics", 405),
        ]
        for name, method, path, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.get(path, method)[0], expected)
        self.assertEqual(self.get("/healthz")[:1], (200,))
        self.stop_server()


class ConnectionsTest(MonitoredServer):
    CLIENTS = 2000

    def test_pages_name_every_connection_exactly_once(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < self.CLIENTS + 100:
            self.skipTest("the open-file limit holds fewer than %d connections" % self.CLIENTS)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        uuids = {}
        for number in range(self.CLIENTS):
            name = "client-%04d" % number
            uuids[name] = uuid.uuid4()
            self.connect(name, uuids[name])
        # Beside them, one still in its TLS handshake and one in its protocol handshake.
        in_tls = connect_tcp_only(self.server.port)
        self.addCleanup(in_tls.close)
        in_protocol = Connection(self.server.port, self.server.ca_path)
        self.addCleanup(in_protocol.close)
        wait_until("both handshakes listed", lambda: self.page(0, 1)["total"] == self.CLIENTS + 2)

        seen = {}
        states = {}
        offset = 0
        while True:
            page = self.page(offset, 300)
            self.assertEqual(page["total"], self.CLIENTS + 2)
            for entry in page["connections"]:
                states.setdefault(entry["state"], []).append(entry)
                if entry["clientName"] is not None:
                    self.assertNotIn(entry["clientName"], seen)
                    seen[entry["clientName"]] = entry
            offset += len(page["connections"])
            if not page["connections"]:
                break
        self.assertEqual(offset, self.CLIENTS + 2)
        self.assertEqual(sorted(seen), sorted(uuids))
        for name, entry in seen.items():
            self.assertEqual(entry["clientUuid"], str(uuids[name]))
            self.assertEqual(entry["state"], "registered")
            self.assertEqual(entry["peerAddress"], "127.0.0.1")
            self.assertGreater(entry["bytesIn"], 0)
            self.assertGreater(entry["bytesOut"], 0)
            since = datetime.datetime.strptime(entry["connectedSince"], "%Y-%m-%dT%H:%M:%SZ")
            self.assertLess(abs(since.replace(tzinfo=datetime.timezone.utc).timestamp()
                                - time.time()), 600)
        self.assertEqual(len(states["tls_handshake"]), 1)
        self.assertEqual(len(states["protocol_handshake"]), 1)
        self.assertIsNone(states["protocol_handshake"][0]["clientName"])
        self.assertGreater(states["protocol_handshake"][0]["bytesIn"], 0)
        self.stop_server()

    def test_a_client_waits_for_the_ping_of_its_earlier_connection(self):
        client_uuid = uuid.uuid4()
        self.connect("earlier", client_uuid)
        # The earlier connection does not answer its ping: for 2 s the later one waits.
        later = Connection(self.server.port, self.server.ca_path)
        self.addCleanup(later.close)
        later.send_payload(handshake_payload(0, "later", client_uuid))
        wait_until("the later connection listed as waiting for the ping", lambda: any(
            entry["state"] == "waiting_for_ping" and entry["clientName"] == "later"
            for entry in self.page(0, 10)["connections"]), timeout=1.5)
        self.stop_server()

    def page(self, offset, limit):
        status, content_type, body = self.get("/connections?offset=%d&limit=%d" % (offset, limit))
        self.assertEqual((status, content_type), (200, "application/json"))
        return json.loads(body)


class HostileMonitorClientsTest(MonitoredServer):
    def test_silent_huge_and_slow_monitor_clients_cost_the_tls_clients_nothing(self):
        client = self.connect("asker")
        # Silent ones up to the bound but the two below. Each is closed once it has been
        # silent for 5 s: everything up to the request past the bound happens well before.
        silent = [socket.create_connection(("127.0.0.1", self.monitor_port), timeout=10)
                  for _ in range(MONITOR_CONNECTIONS - 2)]
        for sock in silent:
            self.addCleanup(sock.close)
        # A slow one: a request line, then a header byte now and then.
        slow = socket.create_connection(("127.0.0.1", self.monitor_port), timeout=10)
        self.addCleanup(slow.close)
        slow.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
        # A huge one: headers far beyond the bound, answered with an error and closed.
        huge = socket.create_connection(("127.0.0.1", self.monitor_port), timeout=10)
        self.addCleanup(huge.close)
        self.assertIn(self.send_huge_request(huge), (b"413", b"414", b"431"))
        huge.close()

        # One more fills the bound: a further request waits in the backlog, unanswered,
        # until a connection ends.
        silent.append(socket.create_connection(("127.0.0.1", self.monitor_port), timeout=10))
        self.addCleanup(silent[-1].close)
        waiting = socket.create_connection(("127.0.0.1", self.monitor_port), timeout=10)
        self.addCleanup(waiting.close)
        waiting.sendall(b"GET /healthz HTTP/1.0\r\n\r\n")
        self.assertEqual(select.select([waiting], [], [], 0.5)[0], [],
                         "a request past the bound was answered")
        silent.pop().close()
        self.assertTrue(waiting.recv(100).startswith(b"HTTP/1.1 200 "))

        for _ in range(20):
            slow.sendall(b"x")
            self.assertEqual(client.server_info(), ["asker"])
        self.connect("late")
        self.assertCountEqual(client.server_info(), ["asker", "late"])
        self.stop_server()

    def send_huge_request(self, sock):
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
        try:
            for _ in range(64):
                sock.sendall(b"X-Padding: " + b"p" * 1000 + b"\r\n")
        except OSError:
            pass  # closed by the server while sending, as it should be
        answer = b""
        try:
            while b"\r\n" not in answer:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
        except OSError:
            pass
        return answer.split(b" ")[1] if answer.startswith(b"HTTP/") else answer


class PrometheusTest(MonitoredServer):
    def test_a_real_prometheus_scrapes_the_monitor(self):
        if shutil.which("prometheus") is None:
            self.skipTest("Debian's prometheus package is not installed")
        self.connect("one")
        self.connect("two")
        directory = pathlib.Path(tempfile.mkdtemp(prefix="corvane-prometheus-"))
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        (directory / "prometheus.yml").write_text(
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: corvane\n    static_configs:\n"
            "      - targets: ['127.0.0.1:%d']\n" % self.monitor_port)
        port = free_port()
        prometheus = subprocess.Popen(
            ["prometheus", "--config.file=%s" % (directory / "prometheus.yml"),
             "--storage.tsdb.path=%s" % (directory / "data"),
             "--web.listen-address=127.0.0.1:%d" % port],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

        def stop_prometheus():
            prometheus.terminate()
            prometheus.wait(10)
            prometheus.stderr.close()
        self.addCleanup(stop_prometheus)

        def query(expression):
            url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (
                port, urllib.parse.quote(expression))
            try:
                with urllib.request.urlopen(url, timeout=5) as response:
                    result = json.load(response)["data"]["result"]
            except OSError:
                return None  # not listening yet
            return [float(entry["value"][1]) for entry in result]

        wait_until("Prometheus finding the monitor up", lambda: query('up{job="corvane"}') == [1])
        wait_until("Prometheus seeing two clients",
                   lambda: query("corvane_clients_connected") == [2])
        self.stop_server()


if __name__ == "__main__":
    unittest.main()
