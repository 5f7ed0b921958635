"""Hostile clients beside many idle ones: none of them may stall, starve or exhaust the server.

One server holds IDLE_CLIENTS registered, silent clients with the longest names allowed, so
that every server-information answer is large; each attack runs beside them while a probe
client asks for server information and must be answered within a second.
"""
import os
import socket
import ssl
import threading
import time
import unittest
import uuid

from attackers import (LONGEST_NAME, SERVER_INFO_REQUEST, Flooder, MemoryTlsClient, Trickler,
                       connect_idle, kernel_send_queue, raise_open_file_limit, resident_bytes)
from harness import SHUTDOWN_TEXT, ServerProcess, linux_only
from wire import (HANDSHAKE, REQUEST, RESPONSE, SERVER_INFO, Connection, connect_tcp_only,
                  decode_sequence, frame, handshake_payload, sequence, split_frames)

SANITIZED = bool(os.environ.get("CORVANE_SANITIZE"))
# Sanitized servers are many times slower and their memory figures mean nothing.
IDLE_CLIENTS = 100 if SANITIZED else 1000
MIB = 1024 * 1024


# Reads the server's memory from /proc; and under wine every wait of the server's 1,000
# threads is a round trip to the one wineserver, so its timings would be wine's.
@linux_only
class IdleClientsTestCase(unittest.TestCase):
    """One server of the class's settings, IDLE_CLIENTS idle clients and a probe."""
    settings = None
    open_file_limit = None

    @classmethod
    def setUpClass(cls):
        raise_open_file_limit()
        cls.server = ServerProcess(settings=cls.settings, open_file_limit=cls.open_file_limit)
        cls.idle = connect_idle(cls.server, IDLE_CLIENTS)
        cls.probe = Connection(cls.server.port, cls.server.ca_path)
        cls.probe.handshake(name="probe")
        names = cls.probe.server_info(timeout=30)
        if len(names) != IDLE_CLIENTS + 1:
            raise AssertionError("%d of %d clients listed" % (len(names), IDLE_CLIENTS + 1))

    @classmethod
    def tearDownClass(cls):
        for connection in cls.idle + [cls.probe]:
            connection.close()
        code, _ = cls.server.stop()
        cls.server.__exit__(None, None, None)
        if code != 0 or cls.server.stderr_text:
            raise AssertionError("server ended with %d: %s" % (code, cls.server.stderr_text))

    def assert_probe_answered_promptly(self, rounds=3):
        for _ in range(rounds):
            started = time.monotonic()
            names = self.probe.server_info(timeout=5)
            elapsed = time.monotonic() - started
            self.assertLess(elapsed, 1.0, "server information took %.2f s" % elapsed)
            self.assertIn("probe", names)
            self.assertGreaterEqual(len(names), IDLE_CLIENTS + 1)

    def probe_latencies(self, seconds, between=None, further=None):
        """Server-information round trips of the probe, one every 50 ms, for `seconds` and,
        while `further()` holds, for up to a minute more; `between` is called after each."""
        latencies = []
        deadline = time.monotonic() + seconds
        while True:
            now = time.monotonic()
            if now >= deadline and (further is None or not further() or now >= deadline + 60):
                break
            started = time.monotonic()
            names = self.probe.server_info(timeout=5)
            latencies.append(time.monotonic() - started)
            self.assertIn("probe", names)
            if between is not None:
                between()
            time.sleep(0.05)
        return sorted(latencies)

    @staticmethod
    def p99(latencies):
        return sorted(latencies)[min(len(latencies) - 1, int(0.99 * len(latencies)))]

    def assert_p99_under(self, latencies, seconds, baseline):
        """The others' p99 under `seconds`, or, on a machine so busy that the same probe
        without the attack (`baseline`) takes longer, under three times that one's p99. The
        attacks this guards against cost seconds, not milliseconds."""
        # Sanitized servers are many times slower: there only the answers count.
        bound = 1.0 if SANITIZED else max(seconds, 3 * self.p99(baseline))
        self.assertLess(self.p99(latencies), bound,
                        "others' p99 %.1f ms over %d answers (%.1f ms without the attack)"
                        % (1000 * self.p99(latencies), len(latencies),
                           1000 * self.p99(baseline)))

    def run_beside(self, attack):
        """Runs `attack(stopping)` on a thread of its own until the returned stop is called."""
        stopping = threading.Event()
        failures = []

        def guarded():
            try:
                attack(stopping)
            except Exception as error:  # reported by the test, not lost on the thread
                failures.append(error)
        thread = threading.Thread(target=guarded, daemon=True)
        thread.start()

        def stop():
            stopping.set()
            thread.join(30)
            self.assertFalse(failures, "the attack failed: %r" % failures)
        return stop

    def flooder(self, **options):
        flooder = Flooder(self.server, **options)
        self.addCleanup(flooder.stop)
        flooder.start()
        return flooder


class IsolationTest(IdleClientsTestCase):
    def test_client_that_never_reads_is_pushed_back_and_costs_the_others_nothing(self):
        # Requests as fast as it can, or a few small ones while every answer is large: each
        # answer once held about 1 MiB of server memory for a 5-byte request, unbounded.
        before = resident_bytes(self.server)
        peak = before
        flooder = self.flooder()
        deadline = time.monotonic() + 30
        while not flooder.pushed_back.is_set():
            self.assertLess(time.monotonic(), deadline, "the server never pushed back")
            self.assertFalse(flooder.ended.is_set(), "the flooder was disconnected at once")
            self.assert_probe_answered_promptly(rounds=1)
            peak = max(peak, resident_bytes(self.server))
        self.assert_probe_answered_promptly()
        peak = max(peak, resident_bytes(self.server))
        if not SANITIZED:
            self.assertLess(peak - before, 16 * MIB, "memory grew by %d bytes" % (peak - before))

    def test_kernel_holds_little_for_a_non_reader_and_a_reader_gets_eight_mebibytes(self):
        # Beside the server's own bound of 1 MiB (and the answer under way), the kernel's
        # send buffer of a connection that never reads once held about 2.9 MB.
        flooder = self.flooder(name="non-reader")
        self.assertTrue(flooder.pushed_back.wait(30), "the server never pushed back")
        flooder_port = flooder.connection.sock.getsockname()[1]
        held = kernel_send_queue(self.server.port, flooder_port)
        self.assertGreater(held, 64 * 1024, "the non-reader's send queue is not full")
        self.assertLess(held, 600 * 1024, "the kernel holds %d bytes for a non-reader" % held)
        # Meanwhile a reader asks for 8 MiB of answers at once and gets every one of them.
        reader = Connection(self.server.port, self.server.ca_path, timeout=30)
        self.addCleanup(reader.close)
        reader.handshake(name="reader")
        answer_size = len(frame(sequence(SERVER_INFO, RESPONSE, 1,
                                         [LONGEST_NAME] * IDLE_CLIENTS)))
        count = -(-8 * MIB // answer_size)
        reader.sock.sendall(SERVER_INFO_REQUEST * count)
        for _ in range(count):
            answer = reader.receive_skipping_heartbeats(timeout=30)
            self.assertEqual(answer[:2], [SERVER_INFO, RESPONSE])
            self.assertGreaterEqual(len(answer[3]), IDLE_CLIENTS + 2)

    def test_predecessor_that_cannot_receive_its_ping_loses_its_connection_in_time(self):
        client_uuid = uuid.uuid4()
        stuck = self.flooder(name="stuck", client_uuid=client_uuid)
        self.assertTrue(stuck.pushed_back.wait(30), "the server never pushed back")
        successor = Connection(self.server.port, self.server.ca_path)
        self.addCleanup(successor.close)
        self.assertEqual(successor.handshake(name="successor", client_uuid=client_uuid),
                         [HANDSHAKE, RESPONSE, 0, 0])
        handshaken = time.monotonic()
        names = successor.server_info(timeout=10)
        self.assertLess(time.monotonic() - handshaken, 3.0)
        self.assertIn("successor", names)
        self.assertNotIn("stuck", names)
        self.assert_probe_answered_promptly()

    def test_same_uuid_pairs_never_hold_the_others_answers(self):
        # The first of each pair completes its handshake and never reads or answers again; the
        # second, with its client UUID, waits 2 s for the first one's ping before it registers,
        # and every server-information answer meanwhile counts on its name.
        pairs = []
        self.addCleanup(lambda: [connection.close() for connection in pairs])

        def make_pairs(stopping):
            while not stopping.wait(0.5):
                client_uuid = uuid.uuid4()
                first = Connection(self.server.port, self.server.ca_path, timeout=30)
                pairs.append(first)
                first.handshake(name="first", client_uuid=client_uuid)
                second = Connection(self.server.port, self.server.ca_path, timeout=30)
                pairs.append(second)
                second.send_payload(handshake_payload(name="second", client_uuid=client_uuid))
        baseline = self.probe_latencies(5)
        stop = self.run_beside(make_pairs)
        # A loaded machine makes the pairs more slowly: the probe goes on until there are 30.
        latencies = self.probe_latencies(20, further=lambda: len(pairs) < 60)
        stop()
        self.assertGreaterEqual(len(pairs), 60, "too few pairs were made")
        self.assert_p99_under(latencies, 0.050, baseline)
        # The seconds are listed, each once: they answered while they waited.
        names = self.probe.server_info(timeout=5)
        self.assertGreaterEqual(names.count("second"), len(pairs) // 2 - 1)

    def test_strangers_that_never_identify_themselves_are_not_waited_for(self):
        strangers = [connect_tcp_only(self.server.port) for _ in range(20)]
        strangers += [Connection(self.server.port, self.server.ca_path) for _ in range(20)]
        for stranger in strangers:
            self.addCleanup(stranger.close)
        slow_tls = MemoryTlsClient(self.server.port, self.server.ca_path)
        self.addCleanup(slow_tls.close)
        paced = Connection(self.server.port, self.server.ca_path)
        self.addCleanup(paced.close)
        # One sends its TLS hello, the other its handshake request, just inside 5 s.
        hello = slow_tls.client_hello()
        request = frame(handshake_payload(name="paced"))
        tricklers = [Trickler(slow_tls.sock.sendall, hello, 4.5 / len(hello)),
                     Trickler(paced.sock.sendall, request, 4.5 / len(request))]
        for trickler in tricklers:
            self.addCleanup(trickler.stop)
            trickler.start()
        started = time.monotonic()
        while time.monotonic() - started < 3:
            # A steady trickle of new silent connections, too.
            self.addCleanup(connect_tcp_only(self.server.port).close)
            self.assert_probe_answered_promptly(rounds=1)

    def test_frame_announced_before_the_handshake_is_bounded(self):
        # Only a handshake request may come first, and 64 KiB is ample for one.
        cases = {"8 MiB": 8 * MIB, "just above 64 KiB": 64 * 1024 + 1}
        for case, length in cases.items():
            with self.subTest(case):
                announcers = []
                for _ in range(50):
                    announcer = Connection(self.server.port, self.server.ca_path)
                    self.addCleanup(announcer.close)
                    announcer.sock.sendall(bytes([0x56, 0x1A]) + length.to_bytes(4, "big")
                                           + b"x" * 1024)
                    announcers.append(announcer)
                for announcer in announcers:
                    self.assertTrue(announcer.wait_closed(timeout=2), "still open")
                self.assert_probe_answered_promptly(rounds=1)

    def test_refused_names_never_reach_the_others(self):
        cases = {
            "too long for any answer to hold 1,000 of them": "n" * 8400,
            "one byte too long": "\u00e9" * 128,
            "far beyond the handshake's frame limit": "n" * (4 * MIB),
        }
        for case, name in cases.items():
            with self.subTest(case):
                connection = Connection(self.server.port, self.server.ca_path)
                self.addCleanup(connection.close)
                try:
                    connection.sock.sendall(frame(handshake_payload(name=name)))
                except (OSError, ssl.SSLError):
                    continue  # closed before the whole name was sent
                self.assertTrue(connection.wait_closed(timeout=5), "still open")
        invalid = Connection(self.server.port, self.server.ca_path)
        self.addCleanup(invalid.close)
        invalid.send_payload(handshake_payload(name="invalid").replace(b"invalid", b"inval\xffd"))
        self.assertTrue(invalid.wait_closed(timeout=5), "still open")
        # The probe's client decodes every name as strict UTF-8.
        names = self.probe.server_info()
        self.assertFalse([name for name in names if len(name.encode()) > 255])

    def test_answers_reach_a_client_that_ended_its_side(self):
        expected = [HANDSHAKE, RESPONSE, 0, 0]
        for case in ("TCP FIN", "close notification"):
            with self.subTest(case):
                if case == "TCP FIN":
                    client = Connection(self.server.port, self.server.ca_path)
                    self.addCleanup(client.close)
                    client.sock.sendall(frame(handshake_payload(name="leaving"))
                                        + frame(sequence(SERVER_INFO, REQUEST, 1)))
                    # The TCP socket's own shutdown, under the TLS layer.
                    socket.socket.shutdown(client.sock, socket.SHUT_WR)
                    self.assertEqual(client.receive(), expected)
                    answer = client.receive()
                    client.sock.settimeout(5)
                    # A close notification reads as a clean end; an alert would raise.
                    self.assertEqual(client.sock.recv(1), b"")
                else:
                    client = MemoryTlsClient(self.server.port, self.server.ca_path)
                    self.addCleanup(client.close)
                    client.handshake()
                    client.send(frame(handshake_payload(name="leaving"))
                                + frame(sequence(SERVER_INFO, REQUEST, 1)))
                    client.send_close_notify()
                    data, clean = client.read_to_end()
                    self.assertTrue(clean, "no close notification after the answers")
                    handshake_answer, answer = map(decode_sequence, split_frames(data))
                    self.assertEqual(handshake_answer, expected)
                self.assertEqual(answer[:3], [SERVER_INFO, RESPONSE, 1])
                self.assertIn("leaving", answer[3])


class ShutdownUnderAttackTest(unittest.TestCase):
    def test_sigterm_ends_the_server_promptly_beside_every_attack(self):
        raise_open_file_limit()
        with ServerProcess() as server:
            idle = connect_idle(server, IDLE_CLIENTS // 5)
            attackers = [Flooder(server, name="flooder %d" % i) for i in range(2)]
            client_uuid = uuid.uuid4()
            attackers.append(Flooder(server, name="stuck", client_uuid=client_uuid))
            for attacker in attackers:
                attacker.start()
            for attacker in attackers:
                self.assertTrue(attacker.pushed_back.wait(30), "the server never pushed back")
            others = [connect_tcp_only(server.port) for _ in range(10)]
            others += [Connection(server.port, server.ca_path) for _ in range(10)]
            in_ping_wait = Connection(server.port, server.ca_path)
            in_ping_wait.send_payload(handshake_payload(name="successor",
                                                        client_uuid=client_uuid))
            others.append(in_ping_wait)

            code, elapsed = server.stop()
            self.assertEqual(code, 0, server.stderr_text)
            self.assertEqual(server.stderr_text, "")
            self.assertIn(SHUTDOWN_TEXT, server.stdout_lines)
            self.assertLess(elapsed, 3.0)
            for connection in idle + others:
                connection.close()
            for attacker in attackers:
                attacker.stop()


if __name__ == "__main__":
    unittest.main()
