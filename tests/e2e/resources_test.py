"""What each client costs the server: descriptors, and memory after a peak of large packets."""
import concurrent.futures
import os
import threading
import time
import unittest

import cbor2

from harness import ServerProcess, linux_only
from wire import HANDSHAKE, REQUEST, RESPONSE, SERVER_INFO, Connection, frame, sequence

MIB = 1024 * 1024
MAX_PACKET = 8 * MIB
# The sanitizers' allocators keep freed memory on purpose (AddressSanitizer's quarantine) and
# add shadow memory of their own: the RSS figures mean nothing there.
SANITIZED = os.environ.get("CORVANE_SANITIZE", "") != ""


def rss(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for process %d" % pid)


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_for(condition, timeout):
    """True as soon as condition() holds, False when it still does not after timeout."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


# Under wine the sockets live in the wineserver, and each thread holds four pipe descriptors
# of its own to it.
@linux_only
class DescriptorsTest(unittest.TestCase):
    def test_each_client_holds_one_descriptor(self):
        with ServerProcess() as server:
            pid = server.process.pid
            first = Connection(server.port, server.ca_path)
            self.addCleanup(first.close)
            first.handshake(name="first")
            before = descriptors(pid)
            for number in range(100):
                connection = Connection(server.port, server.ca_path)
                self.addCleanup(connection.close)
                connection.handshake(name="client-%d" % number)
            # Answered once every listed connection runs its loop, that is after its set-up.
            self.assertEqual(len(first.server_info()), 101)
            self.assertLessEqual(descriptors(pid) - before, 100 + 2)
            code, _ = server.stop()
            self.assertEqual(code, 0, server.stderr_text)


class MemoryAfterPeakTest(unittest.TestCase):
    def test_memory_of_large_packets_goes_back_once_their_clients_left(self):
        with ServerProcess() as server:
            pid = server.process.pid
            connections = []
            for number in range(200):
                # Under wine a wave's 100 packets share the one wineserver: one packet's turn
                # may come late.
                connection = Connection(server.port, server.ca_path, timeout=60)
                self.addCleanup(connection.close)
                self.assertEqual(connection.handshake(name="large-%d" % number),
                                 [HANDSHAKE, RESPONSE, 0, 0])
                connections.append(connection)
            # A server-information request, padded to the packet limit with a body that the
            # server does not read; request id 1 follows each handshake's 0.
            payload = sequence(SERVER_INFO, REQUEST, 1) + cbor2.dumps(bytes(MAX_PACKET - 8))
            self.assertEqual(len(payload), MAX_PACKET)
            packet = frame(payload)
            before = rss(pid)

            # Two waves of 100: the first frees its packets before the second arrives, as an
            # allocator that learns from freed blocks (glibc's moving mmap threshold) would
            # want to keep the second wave's. Each wave's packets are held in the server at
            # once, a few bytes short, so that the peak is certain; a byte a second keeps each
            # one moving meanwhile, since a packet that receives nothing for 10 s ends its
            # connection, and sending a wave may take longer than that (under wine). Each
            # packet moves on a thread of its own: a send that waits until the server reads
            # one connection must not hold back the bytes of another.
            kept = 100
            for wave in (connections[:100], connections[100:]):
                waited = threading.Event()

                def park(connection):
                    connection.sock.sendall(packet[:-kept])
                    offset = len(packet) - kept
                    while not waited.wait(1.0) and offset < len(packet) - 1:
                        connection.sock.sendall(packet[offset:offset + 1])
                        offset += 1
                    return offset

                with concurrent.futures.ThreadPoolExecutor(len(wave)) as pool:
                    parked = [pool.submit(park, connection) for connection in wave]
                    if not SANITIZED:
                        reached = wait_for(lambda: rss(pid) >= before + 700 * MIB, 60)
                    waited.set()
                    sent = dict(zip(wave, (future.result() for future in parked)))
                if not SANITIZED:
                    self.assertTrue(reached, "the wave's packets never took their memory: RSS "
                                    "%d MiB, %d MiB before" % (rss(pid) // MIB, before // MIB))
                for connection in wave:
                    connection.sock.sendall(packet[sent[connection]:])
                for connection in wave:
                    answer = connection.receive_skipping_heartbeats(timeout=60)
                    self.assertEqual(answer[:3], [SERVER_INFO, RESPONSE, 1])
            for connection in connections:
                connection.close()

            if not SANITIZED:
                self.assertTrue(
                    wait_for(lambda: rss(pid) <= before + 32 * MIB, 5),
                    "5 s after the clients left, RSS is %d MiB, %d MiB before the peak"
                    % (rss(pid) // MIB, before // MIB))
            code, _ = server.stop()
            self.assertEqual(code, 0, server.stderr_text)


if __name__ == "__main__":
    unittest.main()
