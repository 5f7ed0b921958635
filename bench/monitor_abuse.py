#!/usr/bin/python3
"""What hostile clients of the monitor cost the TLS clients: the server-information latency
and the time from SIGTERM to exit, without them and with them.

    bench/monitor_abuse.py [--server BINARY] [--requests 300] [--idle 200]

Each round starts a server of its own with the monitor on, connects `--idle` registered
clients, and has one prober ask for server information `--requests` times, one at a time.
In the hostile round the monitor meanwhile holds its bound of silent connections, a client
that trickles a request a byte at a time, another that sends huge requests over and over,
and one that scrapes /metrics and pages /connections without pause; the stop comes while
they are all open. Prints one line per round: latency p50, p99 and max in ms, and the stop.
"""
import argparse
import os
import socket
import statistics
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

MONITOR_CONNECTIONS = 16  # app/http_listener.h


def hostile(port, stop):
    """Starts the attackers; returns their threads."""
    silent = []
    for _ in range(MONITOR_CONNECTIONS - 3):
        silent.append(socket.create_connection(("127.0.0.1", port)))

    def trickle():
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
        while not stop.is_set():
            try:
                sock.sendall(b"x")
            except OSError:
                sock = socket.create_connection(("127.0.0.1", port))
            stop.wait(1.0)
        sock.close()

    def huge():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port)) as sock:
                    sock.sendall(b"GET / HTTP/1.1\r\n" + b"X-Big: " + b"b" * 200000 + b"\r\n\r\n")
                    sock.recv(100)
            except OSError:
                pass

    def scrape():
        while not stop.is_set():
            for path in ("/metrics", "/connections?limit=5000"):
                try:
                    with socket.create_connection(("127.0.0.1", port)) as sock:
                        sock.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
                        while sock.recv(65536):
                            pass
                except OSError:
                    pass

    threads = [threading.Thread(target=work, daemon=True) for work in (trickle, huge, scrape)]
    for thread in threads:
        thread.start()
    return silent, threads


def round_(with_attack, requests, idle):
    from harness import ServerProcess, free_port
    from wire import Connection

    monitor_port = free_port()
    server = ServerProcess(settings={"monitor": {"port": monitor_port}})
    clients = []
    try:
        for number in range(idle):
            client = Connection(server.port, server.ca_path)
            client.handshake(name="idle-%d" % number)
            clients.append(client)
        prober = Connection(server.port, server.ca_path)
        prober.handshake(name="prober")
        stop = threading.Event()
        silent, threads = hostile(monitor_port, stop) if with_attack else ([], [])
        latencies = []
        for _ in range(requests):
            started = time.perf_counter()
            prober.server_info()
            latencies.append((time.perf_counter() - started) * 1000)
        code, elapsed = server.stop()
        stop.set()
        for thread in threads:
            thread.join(5)
        for sock in silent:
            sock.close()
        if code != 0:
            raise RuntimeError("the server ended with %d: %s" % (code, server.stderr_text))
    finally:
        for client in clients:
            client.close()
        server.__exit__(None, None, None)
    latencies.sort()
    return (statistics.median(latencies), latencies[int(len(latencies) * 0.99) - 1],
            latencies[-1], elapsed * 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=str(ROOT / "build" / "CorvaneServer"))
    parser.add_argument("--requests", type=int, default=300)
    parser.add_argument("--idle", type=int, default=200)
    args = parser.parse_args()
    os.environ["CORVANE_SERVER_BINARY"] = args.server
    print("%-26s %8s %8s %8s %9s" % ("round", "p50 ms", "p99 ms", "max ms", "stop ms"))
    for name, with_attack in (("quiet monitor", False), ("hostile monitor clients", True)):
        p50, p99, most, stop = round_(with_attack, args.requests, args.idle)
        print("%-26s %8.2f %8.2f %8.2f %9.1f" % (name, p50, p99, most, stop))


if __name__ == "__main__":
    main()
