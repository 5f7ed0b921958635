"""Hostile clients beside 1,000 idle ones: the attacks of the isolation scenarios, measured.

bench/run --only abuse runs each scenario against a server of its own, pinned like every
other: bench/loadgen holds the idle clients, a probe process asks for server information
ten times a second while the attack runs, and the attack comes from the clients below (the
protocol code is the independent client of tests/e2e). Per scenario: the server's RSS before,
at its peak and 5 s after the attackers left; the probe's server-information latency (p50,
p99, max, and the requests left unanswered for 5 s); the time from SIGTERM to exit, taken
while a second wave of the same attack runs; and what the scenario itself shows.
"""
import concurrent.futures
import multiprocessing
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import cbor2

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from attackers import MemoryTlsClient, Trickler, kernel_send_queue  # noqa: E402
from wire import (HANDSHAKE, REQUEST, RESPONSE, SERVER_INFO, Closed, Connection,  # noqa: E402
                  connect_tcp_only, frame, handshake_payload, sequence)

IDLE_CLIENTS = 1000
MIB = 1024 * 1024
SERVER_INFO_REQUEST = frame(sequence(SERVER_INFO, REQUEST, 0))


def resident_bytes(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except FileNotFoundError:  # the server has ended
        pass
    return 0


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(fraction * len(ordered) + 0.999999) - 1))]


def probe(port, ca_path, stop, results):
    """In a process of its own: asks for server information every 0.1 s until `stop` is set."""
    latencies, unanswered, failures = [], 0, []
    connection = None
    while not stop.is_set():
        try:
            if connection is None:
                connection = Connection(port, ca_path, timeout=10)
                connection.handshake(name="probe")
            started = time.monotonic()
            connection.server_info(timeout=5)
            latencies.append(time.monotonic() - started)
        except TimeoutError:
            # Unanswered, or (connecting again) not admitted in time.
            unanswered += 1
            if connection is not None:
                connection.close()
            connection = None
        except (Closed, OSError, ValueError, AssertionError) as error:
            # A broken answer (one that does not decode, say) or a closed connection.
            failures.append(type(error).__name__)
            if connection is not None:
                connection.close()
            connection = None
        stop.wait(0.1)
    results.put({"latencies": latencies, "unanswered": unanswered, "failures": failures})


class Sampler(threading.Thread):
    """Samples the server's RSS every 50 ms; `peak` since the last reset."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self._stopping = pid, 0, threading.Event()

    def run(self):
        while not self._stopping.wait(0.05):
            self.peak = max(self.peak, resident_bytes(self.pid))

    def stop(self):
        self._stopping.set()
        self.join()


class Attack:
    """One attack: start begins it on threads of its own, stop ends it and closes its
    connections, figures says what it saw."""
    seconds = 10  # how long the probe runs beside it
    idle_name_length = 0
    open_file_limit = None  # the server's, when it must be lower than the machine allows
    server_settings = None  # further members of the server's config.json

    def __init__(self, server):
        self.server = server
        self.stopping = threading.Event()
        self.threads = []
        self.connections = []

    def start(self):
        for target in self.workers():
            thread = threading.Thread(target=self._guard, args=(target,), daemon=True)
            thread.start()
            self.threads.append(thread)

    def _guard(self, target):
        try:
            target()
        except (OSError, ssl.SSLError, Closed, TimeoutError):
            pass

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(10)
        for connection in self.connections:
            connection.close()

    def connect(self, **options):
        connection = Connection(self.server.port, self.server.ca_path, **options)
        self.connections.append(connection)
        return connection

    def workers(self):
        return []

    def figures(self):
        return {}


class Flood(Attack):
    """Server-information requests as fast as the server takes them, never reading."""
    seconds = 60

    def workers(self):
        flooder = self.connect(receive_buffer=4096)
        flooder.handshake(name="flooder")
        chunk = SERVER_INFO_REQUEST * 10000

        def flood():
            flooder.sock.settimeout(0.5)
            while not self.stopping.is_set():
                try:
                    flooder.sock.sendall(chunk)
                except (socket.timeout, TimeoutError):
                    continue  # pushed back: keep pushing
        return [flood]


class SmallRequestsWhileNamesAreLong(Attack):
    """Stops reading, then sends one 5-byte request every 5 ms while every answer is large
    (the idle clients' names are 255 bytes long)."""
    seconds = 30
    idle_name_length = 255

    def workers(self):
        reader = self.connect(receive_buffer=4096)
        reader.handshake(name="non-reader")

        def ask():
            reader.sock.settimeout(0.5)
            while not self.stopping.wait(0.005):
                try:
                    reader.sock.sendall(SERVER_INFO_REQUEST)
                except (socket.timeout, TimeoutError):
                    continue
        return [ask]


class StuckPredecessor(Attack):
    """A client that stopped reading, pushed back; then connections with its client UUID
    arrive, one every 3 s: how long until each is registered."""
    seconds = 15

    def workers(self):
        self.client_uuid = uuid.uuid4()
        self.registered = []
        stuck = self.connect(receive_buffer=4096)
        stuck.handshake(name="stuck", client_uuid=self.client_uuid)

        def push():
            stuck.sock.settimeout(0.5)
            while not self.stopping.is_set():
                try:
                    stuck.sock.sendall(SERVER_INFO_REQUEST * 10000)
                except (socket.timeout, TimeoutError):
                    break

        def succeed():
            while not self.stopping.wait(3):
                successor = self.connect(timeout=30)
                if successor.handshake(name="successor",
                                       client_uuid=self.client_uuid) != [HANDSHAKE, RESPONSE,
                                                                         0, 0]:
                    continue
                started = time.monotonic()
                if "successor" in successor.server_info(timeout=30):
                    self.registered.append(time.monotonic() - started)
        return [push, succeed]

    def figures(self):
        return {"successorsRegistered": len(self.registered),
                "successorRegisteredMaxSeconds": max(self.registered, default=None)}


class LongNames(Attack):
    """Two clients that name themselves with 4 MiB, then 1,000 with 8.4 kB."""

    def workers(self):
        self.admitted = 0

        def register(name):
            try:
                connection = self.connect(timeout=30)
                if connection.handshake(name=name) == [HANDSHAKE, RESPONSE, 0, 0]:
                    self.admitted += 1
            except (Closed, OSError, ssl.SSLError):
                pass

        def attack():
            for _ in range(2):
                register("n" * (4 * MIB))
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                list(pool.map(register, ["m" * 8400] * 1000))
        return [attack]

    def figures(self):
        return {"attackersAdmitted": self.admitted}


class SilentAndSlowHandshakes(Attack):
    """A silent TCP connection, a TLS hello and a handshake request each trickled over 4.5 s,
    and a new silent connection every 0.1 s."""
    seconds = 15

    def workers(self):
        self.sockets = [connect_tcp_only(self.server.port)]
        slow_tls = MemoryTlsClient(self.server.port, self.server.ca_path)
        self.sockets.append(slow_tls.sock)
        paced = self.connect()
        hello = slow_tls.client_hello()
        request = frame(handshake_payload(name="paced"))
        self.tricklers = [Trickler(slow_tls.sock.sendall, hello, 4.5 / len(hello)),
                          Trickler(paced.sock.sendall, request, 4.5 / len(request))]

        def trickle():
            for trickler in self.tricklers:
                trickler.start()
            while not self.stopping.wait(0.1):
                self.sockets.append(connect_tcp_only(self.server.port))
        return [trickle]

    def stop(self):
        super().stop()
        for trickler in self.tricklers:
            trickler.stop()
        for sock in self.sockets:
            sock.close()


class SlowAnnouncedFrames(Attack):
    """200 connections that complete TLS, announce a frame of 8 MiB before their handshake
    and send it 1 KiB every 0.1 s."""
    seconds = 15

    def workers(self):
        self.closed_early = 0
        announcers = []
        for _ in range(200):
            announcer = self.connect()
            announcer.sock.sendall(bytes([0x56, 0x1A]) + (8 * MIB).to_bytes(4, "big"))
            announcers.append(announcer)

        def send_slowly():
            chunk = b"x" * 1024
            while announcers and not self.stopping.wait(0.1):
                for announcer in list(announcers):
                    try:
                        announcer.sock.sendall(chunk)
                    except (OSError, ssl.SSLError):
                        announcers.remove(announcer)
                        self.closed_early += 1
        return [send_slowly]

    def figures(self):
        return {"closedByTheServer": self.closed_early}


class LargePacketsThenLeave(Attack):
    """200 clients each send a server-information request padded to 8 MiB, read the answer
    and leave."""
    seconds = 0  # the probe runs while the packets are sent

    def workers(self):
        payload = sequence(SERVER_INFO, REQUEST, 1) + cbor_bytes(8 * MIB - 8)
        packet = frame(payload)
        senders = []
        for number in range(200):
            sender = self.connect(timeout=60)
            sender.handshake(name="large-%d" % number)
            senders.append(sender)
        self.done = threading.Event()

        def send(sender):
            sender.sock.sendall(packet)
            sender.receive_skipping_heartbeats(timeout=60)

        def attack():
            with concurrent.futures.ThreadPoolExecutor(25) as pool:
                list(pool.map(send, senders))
            self.done.set()
        return [attack]


def cbor_bytes(length):
    """A CBOR byte string of `length` zero bytes, with its head."""
    return cbor2.dumps(bytes(length))


class InvalidUtf8Name(Attack):
    """A client whose name is not valid UTF-8, every 0.1 s."""

    def workers(self):
        self.admitted = 0
        # A text string of two bytes that no UTF-8 decoder accepts.
        name = bytes([0x62, 0xFF, 0xFE])
        payload = (sequence(HANDSHAKE, REQUEST, 0, 0, 0) + name
                   + sequence(uuid.uuid4()))

        def attack():
            while not self.stopping.wait(0.1):
                connection = self.connect()
                connection.send_payload(payload)
                try:
                    if connection.receive(timeout=5)[:2] == [HANDSHAKE, RESPONSE]:
                        self.admitted += 1
                except (Closed, TimeoutError, OSError):
                    pass
        return [attack]

    def figures(self):
        return {"attackersAdmitted": self.admitted}


class HalfCloseAfterRequest(Attack):
    """Every 0.1 s a client sends its handshake and a server-information request, then ends
    its side with a TCP FIN: is the answer still delivered, and the close a clean one?"""

    def workers(self):
        self.answered = 0
        self.tried = 0

        def attack():
            while not self.stopping.wait(0.1):
                self.tried += 1
                connection = self.connect()
                connection.sock.sendall(frame(handshake_payload(name="leaving"))
                                        + frame(sequence(SERVER_INFO, REQUEST, 1)))
                socket.socket.shutdown(connection.sock, socket.SHUT_WR)
                try:
                    connection.receive(timeout=5)
                    answer = connection.receive(timeout=5)
                    connection.sock.settimeout(5)
                    if answer[:3] == [SERVER_INFO, RESPONSE, 1] and connection.sock.recv(1) == b"":
                        self.answered += 1
                except (Closed, TimeoutError, OSError, ssl.SSLError):
                    pass
        return [attack]

    def figures(self):
        return {"answeredAndClosedCleanly": self.answered, "tried": self.tried}


class SameUuidPairs(Attack):
    """Every 0.5 s a client completes its handshake and then never reads or answers again,
    and a second one arrives with its client UUID: the second waits (2 s) for the first
    one's ping before it registers, and every server-information answer needs its name."""
    seconds = 20

    def workers(self):
        self.pairs = 0

        def pair():
            while not self.stopping.wait(0.5):
                client_uuid = uuid.uuid4()
                first = self.connect(timeout=30)
                first.handshake(name="first", client_uuid=client_uuid)
                second = self.connect(timeout=30)
                second.send_payload(handshake_payload(name="second", client_uuid=client_uuid))
                self.pairs += 1
        return [pair]

    def figures(self):
        return {"pairs": self.pairs}


class ParkedPackets(Attack):
    """400 registered clients each send an 8 MiB packet but its last byte, then nothing:
    when does the server let each of them go, and what does it hold meanwhile?"""
    seconds = 20
    count = 400

    def workers(self):
        self.closed_after = []
        packet = frame(sequence(SERVER_INFO, REQUEST, 1) + cbor_bytes(8 * MIB - 8))[:-1]
        parkers = []
        for number in range(self.count):
            parker = self.connect(timeout=60)
            parker.handshake(name="parked-%d" % number)
            parkers.append(parker)

        def park(parker):
            parker.sock.settimeout(self.seconds + 30)
            parker.sock.sendall(packet)
            parked = time.monotonic()
            try:
                parker.sock.recv(1)
            except (OSError, ssl.SSLError):
                pass
            if not self.stopping.is_set():  # the server let it go, not the attack's end
                self.closed_after.append(time.monotonic() - parked)

        def attack():
            with concurrent.futures.ThreadPoolExecutor(len(parkers)) as pool:
                list(pool.map(lambda parker: self._guard(lambda: park(parker)), parkers))
        return [attack]

    def figures(self):
        closed = sorted(self.closed_after)
        return {"parked": self.count, "parkedClosed": len(closed),
                "parkedClosedAfterSeconds": closed[len(closed) // 2] if closed else None}


class ParkedPacketsWithinABound(ParkedPackets):
    """The same, with incompletePacketMemory at 256 MiB: the parked packets wait in line."""
    server_settings = {"incompletePacketMemory": 256}


class SilentConnectionsAtTheLimit(Attack):
    """With the server's open-file limit at 1,100, one address (127.0.0.1) keeps opening
    silent TCP connections as fast as the server lets them go; another (127.0.0.2)
    completes a handshake every 0.2 s: how long does that take?"""
    seconds = 15
    open_file_limit = 1100

    def workers(self):
        self.honest = []
        self.honest_failed = 0
        port = self.server.port

        def flood():
            poller, held = select.poll(), {}
            while not self.stopping.is_set():
                while len(held) < 4000:
                    sock = socket.socket()
                    sock.setblocking(False)
                    sock.connect_ex(("127.0.0.1", port))
                    held[sock.fileno()] = sock
                    poller.register(sock, select.POLLIN | select.POLLHUP | select.POLLERR)
                for fd, _ in poller.poll(10):
                    poller.unregister(fd)
                    held.pop(fd).close()
            for sock in held.values():
                sock.close()

        def honest():
            while not self.stopping.wait(0.2):
                started = time.monotonic()
                try:
                    with Connection(port, self.server.ca_path, source="127.0.0.2",
                                    timeout=30) as connection:
                        if connection.handshake(name="honest") == [HANDSHAKE, RESPONSE, 0, 0]:
                            self.honest.append(time.monotonic() - started)
                            continue
                except (Closed, OSError, ssl.SSLError, TimeoutError):
                    pass
                self.honest_failed += 1
        return [flood, honest]

    def figures(self):
        seconds = [1000 * value for value in self.honest]
        return {"honestHandshakes": len(seconds), "honestFailed": self.honest_failed,
                "honestP50Ms": percentile(seconds, 0.5) if seconds else None,
                "honestMaxMs": max(seconds, default=None)}


class NonReaderBesideALargeReader(Attack):
    """A client that stops reading while every answer is large (255-byte names), beside one
    that reads 8 MiB of answers (32 of them, asked at once) again and again: what the kernel
    holds for the first, and how long the second takes for its 8 MiB."""
    seconds = 15
    idle_name_length = 255

    def workers(self):
        non_reader = self.connect(receive_buffer=4096)
        non_reader.handshake(name="non-reader")
        reader = self.connect(timeout=60)
        reader.handshake(name="reader")
        self.kernel_held, self.reads = 0, []
        non_reader_port = non_reader.sock.getsockname()[1]

        def push():
            non_reader.sock.settimeout(0.5)
            while not self.stopping.is_set():
                try:
                    non_reader.sock.sendall(SERVER_INFO_REQUEST * 1000)
                except (socket.timeout, TimeoutError):
                    continue

        def watch():
            while not self.stopping.wait(0.2):
                self.kernel_held = max(self.kernel_held,
                                       kernel_send_queue(self.server.port, non_reader_port))

        def read():
            while not self.stopping.is_set():
                started = time.monotonic()
                reader.sock.sendall(SERVER_INFO_REQUEST * 32)
                received = 0
                while received < 32:
                    if reader.receive_skipping_heartbeats(timeout=30)[0] == SERVER_INFO:
                        received += 1
                self.reads.append(time.monotonic() - started)
        return [push, watch, read]

    def figures(self):
        reads = sorted(1000 * value for value in self.reads)
        return {"nonReaderKernelBytes": self.kernel_held, "largeReads": len(reads),
                "largeReadP50Ms": reads[len(reads) // 2] if reads else None}


SCENARIOS = [
    ("flood of requests, never reading", Flood),
    ("small requests to a non-reader, long names", SmallRequestsWhileNamesAreLong),
    ("predecessor that cannot take its ping", StuckPredecessor),
    ("very long names", LongNames),
    ("silent and slow handshakes", SilentAndSlowHandshakes),
    ("8 MiB frames announced before the handshake", SlowAnnouncedFrames),
    ("200 packets of 8 MiB, then leaving", LargePacketsThenLeave),
    ("name that is not UTF-8", InvalidUtf8Name),
    ("FIN after a request", HalfCloseAfterRequest),
    ("a same-UUID pair every 0.5 s, the first never reading", SameUuidPairs),
    ("400 packets of 8 MiB but their last byte, parked", ParkedPackets),
    ("400 parked packets of 8 MiB, incompletePacketMemory 256 MiB", ParkedPacketsWithinABound),
    ("silent connections at a 1,100 open-file limit", SilentConnectionsAtTheLimit),
    ("a non-reader beside a reader of 8 MiB of answers", NonReaderBesideALargeReader),
]


def wait_listed(server, count, timeout=120):
    """Waits until server information lists at least `count` clients."""
    deadline = time.monotonic() + timeout
    with Connection(server.port, server.ca_path, timeout=30) as asker:
        asker.handshake(name="asker")
        while time.monotonic() < deadline:
            if len(asker.server_info(timeout=30)) >= count + 1:
                return
            time.sleep(0.2)
    raise RuntimeError("fewer than %d clients listed after %d s" % (count, timeout))


def run_scenario(name, attack_class, start_server, loadgen_argv):
    server = start_server(attack_class.open_file_limit, attack_class.server_settings)
    pid = server.process.pid
    idle = subprocess.Popen(loadgen_argv(server, attack_class.idle_name_length),
                            stdout=subprocess.DEVNULL)
    try:
        wait_listed(server, IDLE_CLIENTS)
        before = resident_bytes(pid)
        sampler = Sampler(pid)
        sampler.start()

        context = multiprocessing.get_context("spawn")
        stop, results = context.Event(), context.Queue()
        prober = context.Process(target=probe, args=(server.port, str(server.ca_path), stop,
                                                     results))
        prober.start()
        attack = attack_class(server)
        attack.start()
        if attack_class is LargePacketsThenLeave:
            attack.done.wait(300)
        else:
            time.sleep(attack_class.seconds)
        stop.set()
        probed = results.get(timeout=60)
        prober.join(10)
        attack.stop()
        left = time.monotonic()
        time.sleep(5)
        settled = resident_bytes(pid)
        sampler.stop()

        # A second wave of the same attack, and SIGTERM while it runs.
        again = attack_class(server)
        again.start()
        time.sleep(3)
        started = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        try:
            code = server.process.wait(30)
            shutdown = time.monotonic() - started
        except subprocess.TimeoutExpired:
            code, shutdown = None, None
        again.stop()

        latencies = [1000 * seconds for seconds in probed["latencies"]]
        result = {
            "scenario": name,
            "rssBeforeBytes": before,
            "rssPeakBytes": max(sampler.peak, before),
            "rssSettledBytes": settled,
            "settledSecondsAfterLeaving": round(time.monotonic() - left, 1),
            "probes": len(latencies),
            "probesUnanswered": probed["unanswered"],
            "probeFailures": probed["failures"],
            "serverInfoP50Ms": percentile(latencies, 0.5) if latencies else None,
            "serverInfoP99Ms": percentile(latencies, 0.99) if latencies else None,
            "serverInfoMaxMs": max(latencies) if latencies else None,
            "shutdownSeconds": shutdown,
            "exitCode": code,
        }
        result.update(attack.figures())
        return result
    finally:
        idle.kill()
        idle.wait()
        server.stop()
