"""Hostile clients for the isolation tests, built on ssl and the wire module only."""
import concurrent.futures
import resource
import select
import socket
import ssl
import threading
import time

from wire import HANDSHAKE, REQUEST, RESPONSE, SERVER_INFO, Connection, frame, sequence

SERVER_INFO_REQUEST = frame(sequence(SERVER_INFO, REQUEST, 0))
LONGEST_NAME = "\u00e9" * 127 + "x"  # 255 bytes of UTF-8


def connect_idle(server, count):
    """`count` registered clients with the longest name, so that every answer is large."""
    def connect(_):
        connection = Connection(server.port, server.ca_path, timeout=30)
        if connection.handshake(name=LONGEST_NAME) != [HANDSHAKE, RESPONSE, 0, 0]:
            raise AssertionError("idle client not admitted")
        return connection
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        return list(pool.map(connect, range(count)))


def raise_open_file_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def resident_bytes(server):
    """The server's resident memory."""
    with open("/proc/%d/status" % server.process.pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for the server")


def kernel_send_queue(local_port, remote_port):
    """Bytes the kernel holds unsent or unacknowledged on the loopback connection between
    the two ports, from /proc/net/tcp (the connection's tx_queue)."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, remote = fields[1], fields[2]
            if (int(local.split(":")[1], 16) == local_port
                    and int(remote.split(":")[1], 16) == remote_port):
                return int(fields[4].split(":")[0], 16)
    return 0


def open_silent_connections(port, started, stop, held_at_most=4000):
    """In a process of its own: keeps up to `held_at_most` silent TCP connections to the
    server from 127.0.0.1, opening a new one as soon as the server lets one go (connections
    still in the server's backlog count too), until `stop`. `started` is set at the first."""
    poller, held = select.poll(), {}
    while not stop.is_set():
        while len(held) < held_at_most:
            sock = socket.socket()
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", port))
            held[sock.fileno()] = sock
            poller.register(sock, select.POLLIN | select.POLLHUP | select.POLLERR)
        started.set()
        for fd, _ in poller.poll(10):
            poller.unregister(fd)
            held.pop(fd).close()
    for sock in held.values():
        sock.close()


def park_packets(port, ca_path, count, packet, ready, go, stop):
    """In a process of its own, so that the probe's timings are not this loop's: `count`
    registered clients (`ready` set once all are), which each send `packet` (an 8 MiB one
    but its last byte, say) as far as the server takes it from `go` on, until `stop`."""
    def connect(number):
        connection = Connection(port, ca_path, timeout=60)
        # Little in the kernel on our side: what counts is what the server holds.
        connection.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
        connection.handshake(name="parked-%d" % number)
        return connection
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        parkers = list(pool.map(connect, range(count)))
    ready.set()
    go.wait()
    sent = {parker: 0 for parker in parkers}
    view = memoryview(packet)
    for parker in parkers:
        parker.sock.setblocking(False)
    while sent and not stop.is_set():
        for parker, offset in list(sent.items()):
            try:
                offset += parker.sock.send(view[offset:offset + 65536])
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                continue
            except (OSError, ssl.SSLError):
                offset = len(packet)  # let go by the server
            if offset == len(packet):
                del sent[parker]
            else:
                sent[parker] = offset
        stop.wait(0.01)
    stop.wait()
    for parker in parkers:
        parker.close()


class Flooder(threading.Thread):
    """A registered client that sends server-information requests as fast as the server takes
    them and never reads. `pushed_back` is set once the server has taken nothing for two
    seconds; `ended` once the connection broke."""

    def __init__(self, server, name="flooder", client_uuid=None):
        super().__init__(daemon=True)
        # A tiny receive window, so that the server's answers back up at once.
        self.connection = Connection(server.port, server.ca_path, receive_buffer=4096)
        answer = self.connection.handshake(name=name, client_uuid=client_uuid)
        if answer != [HANDSHAKE, RESPONSE, 0, 0]:
            raise AssertionError("flooder not admitted: %r" % answer)
        self.pushed_back = threading.Event()
        self.ended = threading.Event()
        self._stopping = threading.Event()

    def run(self):
        chunk = SERVER_INFO_REQUEST * 10000
        self.connection.sock.settimeout(2.0)
        try:
            while not self._stopping.is_set():
                self.connection.sock.sendall(chunk)
        except (socket.timeout, TimeoutError):
            self.pushed_back.set()
        except (OSError, ssl.SSLError):
            self.ended.set()

    def stop(self):
        self._stopping.set()
        self.join(5)
        self.connection.close()


class Trickler(threading.Thread):
    """Sends `data` over `send` one byte at a time, `interval` seconds apart."""

    def __init__(self, send, data, interval):
        super().__init__(daemon=True)
        self._send, self._data, self._interval = send, data, interval
        self._stopping = threading.Event()

    def run(self):
        for index in range(len(self._data)):
            if self._stopping.wait(self._interval):
                return
            try:
                self._send(self._data[index:index + 1])
            except OSError:
                return

    def stop(self):
        self._stopping.set()
        self.join(5)


class MemoryTlsClient:
    """A TLS client over in-memory BIOs, for steps an ssl socket does not offer: sending its
    ClientHello slowly, and ending its side with a close notification while still reading."""

    def __init__(self, port, ca_path):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.load_verify_locations(cafile=str(ca_path))
        self._incoming, self._outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self._incoming, self._outgoing, server_hostname="localhost")
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10.0)

    def client_hello(self):
        """The bytes of the first flight, without sending them."""
        try:
            self.tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        return self._outgoing.read()

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._feed()
        self._flush()

    def send(self, data):
        self.tls.write(data)
        self._flush()

    def send_close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._flush()

    def read_to_end(self, timeout=10.0):
        """Everything until the end; True beside it when that end was a close notification."""
        deadline = time.monotonic() + timeout
        data = b""
        while True:
            try:
                data += self.tls.read(65536)
                continue
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLZeroReturnError:
                return data, True
            except ssl.SSLError:
                return data, False
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                self._feed()
            except OSError:
                return data, False

    def close(self):
        self.sock.close()

    def _flush(self):
        pending = self._outgoing.read()
        if pending:
            self.sock.sendall(pending)

    def _feed(self):
        received = self.sock.recv(65536)
        if received:
            self._incoming.write(received)
        else:
            self._incoming.write_eof()
