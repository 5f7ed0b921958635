"""The server-wide limits beside many idle clients: the memory that packets still arriving may
hold, and the room for unfinished handshakes near the open-file limit."""
import multiprocessing
import os
import threading
import time
import unittest

import cbor2

from attackers import Trickler, open_silent_connections, park_packets, resident_bytes
from isolation_test import IDLE_CLIENTS, MIB, SANITIZED, IdleClientsTestCase
from wire import HANDSHAKE, REQUEST, RESPONSE, SERVER_INFO, Connection, frame, sequence


PARKED = 200 if SANITIZED else 2000
PACKET_MEMORY_MIB = 128


class ParkedPacketsTest(IdleClientsTestCase):
    settings = {"incompletePacketMemory": PACKET_MEMORY_MIB}

    @staticmethod
    def padded_request(request_id, size):
        """A server-information request padded with a byte string to a payload of `size`."""
        head = sequence(SERVER_INFO, REQUEST, request_id)
        for padding_head in (5, 3, 2, 1):
            payload = head + cbor2.dumps(bytes(size - len(head) - padding_head))
            if len(payload) == size:
                return frame(payload)
        raise AssertionError("no padding makes %d bytes" % size)

    def test_parked_packets_are_let_go_after_10_s_and_hold_no_more_than_the_bound(self):
        # Each parker sends an 8 MiB packet but its last byte, then nothing.
        parked_packet = self.padded_request(1, 8 * MIB)[:-1]
        early = Connection(self.server.port, self.server.ca_path, timeout=30)
        self.addCleanup(early.close)
        early.handshake(name="early")
        early.sock.sendall(parked_packet)
        parked_at = time.monotonic()
        early_closed = []
        closing = threading.Thread(
            target=lambda: early_closed.append(early.wait_closed(timeout=30) and time.monotonic()),
            daemon=True)
        closing.start()

        # A slow upload that keeps moving is not cut off, though it takes longer than 10 s.
        slow = Connection(self.server.port, self.server.ca_path, timeout=30)
        self.addCleanup(slow.close)
        slow.handshake(name="slow")
        trickler = Trickler(slow.sock.sendall, self.padded_request(7, 8000), 0.0015)
        self.addCleanup(trickler.stop)
        trickler.start()

        context = multiprocessing.get_context("spawn")
        ready, go, stop = context.Event(), context.Event(), context.Event()
        parking = context.Process(target=park_packets, args=(
            self.server.port, str(self.server.ca_path), PARKED, parked_packet, ready, go, stop))
        parking.start()

        def end_parking():
            stop.set()
            parking.join(60)
        self.addCleanup(end_parking)
        self.assertTrue(ready.wait(120), "the parkers did not connect")
        connected = resident_bytes(self.server)
        baseline = self.probe_latencies(5)
        go.set()
        peak = [connected]
        latencies = self.probe_latencies(
            15, between=lambda: peak.append(resident_bytes(self.server)))

        closing.join(30)
        self.assertTrue(early_closed and early_closed[0], "the early parker is still connected")
        self.assertGreater(early_closed[0] - parked_at, 9.5)
        self.assertLess(early_closed[0] - parked_at, 13.0)
        trickler.join(30)
        answer = slow.receive_skipping_heartbeats(timeout=10)
        self.assertEqual(answer[:3], [SERVER_INFO, RESPONSE, 7])
        self.assert_p99_under(latencies, 0.050, baseline)
        if not SANITIZED:
            # The bound; and for each parker the first 16 KiB that its packet may hold before it
            # claims, and the TLS record buffer of a connection that reads.
            allowed = (PACKET_MEMORY_MIB + 32) * MIB + PARKED * 32 * 1024
            self.assertLess(max(peak) - connected, allowed,
                            "memory grew by %d MiB" % ((max(peak) - connected) // MIB))


class HandshakeSlotsTest(IdleClientsTestCase):
    # Room for about 30 unfinished handshakes beside the idle clients.
    open_file_limit = IDLE_CLIENTS + 100

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.server.process.pid))

    def test_honest_handshake_from_another_address_beside_silent_connections_at_the_limit(self):
        context = multiprocessing.get_context("spawn")
        started, stop = context.Event(), context.Event()
        flood = context.Process(target=open_silent_connections,
                                args=(self.server.port, started, stop))
        flood.start()

        def end_flood():
            stop.set()
            flood.join(60)
        self.addCleanup(end_flood)
        self.assertTrue(started.wait(60), "the flood did not start")
        deadline = time.monotonic() + 30
        while self.descriptors() < self.open_file_limit - 80:
            self.assertLess(time.monotonic(), deadline, "the flood never reached the limit")
            time.sleep(0.05)

        seconds = []
        for _ in range(10):
            began = time.monotonic()
            with Connection(self.server.port, self.server.ca_path, source="127.0.0.2",
                            timeout=30) as honest:
                self.assertEqual(honest.handshake(name="honest"), [HANDSHAKE, RESPONSE, 0, 0])
            seconds.append(time.monotonic() - began)
            time.sleep(0.2)
        self.assertGreater(self.descriptors(), self.open_file_limit - 80, "the flood stopped")
        end_flood()
        self.assertLess(max(seconds), 5.0 if SANITIZED else 1.0,
                        "honest handshakes took %s s" % ", ".join("%.2f" % s for s in seconds))
        # The clients that had identified themselves were left alone.
        self.assertGreaterEqual(len(self.probe.server_info(timeout=10)), IDLE_CLIENTS + 1)


if __name__ == "__main__":
    unittest.main()
