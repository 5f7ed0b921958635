"""The blocking and the asyncio client against the real server, through one set of tests."""
import asyncio
import io
import queue
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import cbor2

import corvane
import corvane.aio
from harness import ServerProcess, certificates


def wait_for(outcomes, what, timeout=10.0):
    try:
        return outcomes.get(timeout=timeout)
    except queue.Empty:
        raise AssertionError("waited %g s for %s" % (timeout, what)) from None


class AsyncAdapter:
    """An asyncio client driven from the test's threads, on an event loop of its own."""

    def __init__(self, loop, client):
        self._loop = loop
        self._client = client
        self.client_uuid = client.client_uuid

    def _run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result()

    def server_info(self):
        return self._run(self._client.server_info())

    def serve(self):
        return self._run(self._client.serve())

    def stop(self):
        self._client.stop()

    def close(self):
        self._run(self._client.close())


class ClientBehaviour:
    """What both clients do; a subclass says how one connects."""

    def setUp(self):
        self.server = ServerProcess()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.ca_file = str(certificates().ca_path)

    def connect(self, port=None, **options):
        options.setdefault("ca_file", self.ca_file)
        client = self.open("localhost", port or self.server.port, **options)
        self.addCleanup(client.close)
        return client

    def serve_in_thread(self, client):
        """A queue that gets None when client.serve() returns, or what it raised."""
        outcomes = queue.Queue()

        def serve():
            try:
                client.serve()
                outcomes.put(None)
            except Exception as error:
                outcomes.put(error)

        thread = threading.Thread(target=serve)
        thread.start()
        self.addCleanup(thread.join, 10)
        self.addCleanup(client.stop)
        return outcomes

    def test_handshake_names_the_client(self):
        for name in ("Zoë", "", "é" * 127 + "x"):
            with self.subTest(name=name):
                client = self.connect(name=name)
                self.assertIn(name, client.server_info())
                client.close()

    def test_name_the_server_would_refuse_is_refused_before_connecting(self):
        for name in ("x" * 256, "\udcff"):
            with self.subTest(name=name), self.assertRaises(ValueError):
                self.open("localhost", 1, ca_file=self.ca_file, name=name)

    def test_server_information_lists_a_hundred_clients(self):
        names = ["client %d" % i for i in range(100)]
        for name in names:
            self.connect(name=name)
        listing = self.connect(name="listing").server_info()
        self.assertCountEqual(listing, names + ["listing"])

    def test_serving_client_answers_the_ping_for_a_second_connection_of_its_uuid(self):
        first = self.connect(name="first")
        serving = self.serve_in_thread(first)
        # The second connection is registered, and answers, once the first has answered its
        # ping; one that does not answer is closed before.
        second = self.connect(name="second", client_uuid=first.client_uuid)
        self.assertCountEqual(second.server_info(), ["first", "second"])
        first.stop()
        self.assertIsNone(wait_for(serving, "serve() to return after stop()"))
        self.assertCountEqual(first.server_info(), ["first", "second"])

    def test_heartbeats_on_a_short_interval_keep_the_connection(self):
        client = self.connect(name="beating", heartbeat_interval=0.02)
        serving = self.serve_in_thread(client)
        # A heartbeat the server did not take as one would end the connection at once.
        with self.assertRaises(queue.Empty):
            serving.get(timeout=0.5)
        client.stop()
        self.assertIsNone(wait_for(serving, "serve() to return after stop()"))
        self.assertEqual(client.server_info(), ["beating"])

    def test_server_silent_for_the_receive_limit_ends_the_connection(self):
        client = self.connect(receive_limit=0.3)
        error = wait_for(self.serve_in_thread(client), "serve() to fail")
        self.assertIsInstance(error, corvane.ProtocolError)
        self.assertIn("lost heartbeat", str(error))

    def test_server_that_goes_away_ends_serve(self):
        for how in ("stop", "kill"):
            with self.subTest(how=how):
                server = ServerProcess()
                self.addCleanup(server.__exit__, None, None, None)
                serving = self.serve_in_thread(self.connect(server.port))
                getattr(server, how)()
                self.assertIsInstance(wait_for(serving, "serve() to fail"),
                                      corvane.ConnectionClosed)
                with self.assertRaisesRegex(corvane.ConnectError, "port %d" % server.port):
                    self.connect(server.port)

    def test_tls_failures(self):
        other_ca = make_other_ca(self)
        cases = [
            ("certificate of another CA", dict(ca_file=other_ca), "not trusted"),
            ("the system's trust store", dict(ca_file=None), "not trusted"),
            ("another server name", dict(server_name="other.example"), "'other.example'"),
        ]
        for name, options, text in cases:
            with self.subTest(name), self.assertRaisesRegex(corvane.TlsError, text):
                self.connect(**options)

    def test_heartbeats_reach_the_peer_after_the_interval_without_sending(self):
        peer = Peer(self)
        client = self.connect(peer.port, heartbeat_interval=0.1)
        self.assertEqual(wait_for(peer.packets, "the handshake")[1][:2], [0, 0])
        self.serve_in_thread(client)
        for _ in range(3):
            arrived, items = wait_for(peer.packets, "a heartbeat")
            self.assertEqual(items, [4, 2, None])
        # Arrivals may bunch up, but each heartbeat left at least 0.1 s after the previous
        # packet. One process, one monotonic clock: only rounding needs the slack.
        self.assertGreaterEqual(arrived - peer.answered, 0.3 - 1e-6)


def make_other_ca(test):
    directory = tempfile.mkdtemp(prefix="corvane-other-ca-")
    path = directory + "/ca.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", directory + "/ca.key",
                    "-subj", "/CN=Other CA", "-days", "1", "-out", path],
                   check=True, capture_output=True)
    return path


class Peer:
    """A TLS server of the test's own: it answers the handshake (`answered` is when) and puts
    each packet that arrives into `packets`, with the time of its arrival, as a list of
    items."""

    def __init__(self, test):
        certs = certificates().directory
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certs / "server.pem", certs / "server.key")
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.packets = queue.Queue()
        self._context = context
        thread = threading.Thread(target=self._serve, daemon=True)
        thread.start()
        test.addCleanup(self._listener.close)

    def _serve(self):
        raw, _ = self._listener.accept()
        with self._context.wrap_socket(raw, server_side=True) as sock:
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                data += chunk
                # The client's packets are short: a length in the head, or in one byte.
                while len(data) >= 3:
                    length, start = (data[1], 2) if data[1] < 24 else (data[2], 3)
                    if len(data) < start + length:
                        break
                    payload, data = data[start:start + length], data[start + length:]
                    stream = io.BytesIO(payload)
                    decoder = cbor2.CBORDecoder(stream)
                    items = []
                    while stream.tell() < len(payload):
                        items.append(decoder.decode())
                    self.packets.put((time.monotonic(), items))
                    if items[:2] == [0, 0]:
                        self.answered = time.monotonic()
                        sock.sendall(bytes.fromhex("56 04 00 01") + cbor2.dumps(items[2]) + b"\0")


class BlockingClientTest(ClientBehaviour, unittest.TestCase):
    @staticmethod
    def open(host, port, **options):
        return corvane.connect(host, port, **options)


class AsyncClientTest(ClientBehaviour, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.loop = asyncio.new_event_loop()
        cls.loop_thread = threading.Thread(target=cls.loop.run_forever)
        cls.loop_thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.loop.call_soon_threadsafe(cls.loop.stop)
        cls.loop_thread.join()
        cls.loop.close()

    def open(self, host, port, **options):
        client = asyncio.run_coroutine_threadsafe(corvane.aio.connect(host, port, **options),
                                                  self.loop).result()
        return AsyncAdapter(self.loop, client)


if __name__ == "__main__":
    unittest.main()
