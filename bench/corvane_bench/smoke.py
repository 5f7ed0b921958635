"""A few seconds with a handful of clients: keeps the generator and this script from rotting,
and fails when a figure is missing or wrong. NATS joins when nats-server is installed."""

import shutil

from . import memory
from .servers import start_nats


def run(bench):
    bench.scenario("handshake", bench.corvane, "--handshake-rate", "1", "--concurrency", "4")
    memory.measure_generator_share(bench, 12)
    bench.scenario("capacity", bench.corvane, "--clients", "3,12", "--latency", "5",
                   "--idle", "1", "--storm", "4", "--shutdown", "--heartbeat-interval", "1")
    listed = ["capacity"]
    if shutil.which("nats-server"):
        listed.append("peer.nats")
        bench.scenario("peer.nats", lambda: start_nats(bench.work, bench.certs, None),
                       lambda server: ["--protocol", "nats", "--monitor-port",
                                       server.monitor_port, "--clients", "3,12", "--latency", "5",
                                       "--idle", "1", "--heartbeat-interval", "1"])
    memory.count_whole(bench.results)
    check(bench.results, bench.failures, listed)


def check(results, failures, listed):
    """`listed`: the results of servers that list their clients (and so count them)."""
    def expect(condition, text):
        if not condition:
            failures.append(text)

    handshake = results.get("handshake", {}).get("handshake", {})
    expect(handshake.get("completed", 0) > 0, "no handshake completed")
    expect(handshake.get("failed", 1) == 0, "handshakes failed")
    expect(memory.generator_slab_per_client(results) is not None,
           "the generator's own sockets were not measured")
    for key in listed:
        levels = results.get(key, {}).get("levels", [])
        expect(len(levels) == 2, f"{key}: not every level was reached")
        for level in levels:
            clients = level.get("clients")
            expect(level.get("reached"), f"{key}: level {clients} not reached")
            expect(level.get("registeredNames") == clients,
                   f"{key}: the server lists {level.get('registeredNames')} of {clients} clients")
            expect(level.get("serverInfo", {}).get("probes") == 5,
                   f"{key}: listing the clients failed at {clients} clients")
            expect(level.get("totalPerClientBytes") is not None,
                   f"{key}: no total memory at {clients} clients")
        if levels:
            idle = levels[-1].get("idle", {})
            expect(idle.get("registeredNamesAfter") == levels[-1].get("clients"),
                   f"{key}: clients lost while idle")
        expect(results.get(key, {}).get("heartbeatsSent", 0) > 0, f"{key}: no heartbeat was sent")
    capacity = results.get("capacity", {})
    storm = capacity.get("storm", {})
    expect(storm.get("registeredNames") == 16,
           f"after reconnecting 4 of 12 clients the server lists {storm.get('registeredNames')}")
    expect(storm.get("predecessorsPingedSeconds") is not None, "predecessors were not pinged")
    shutdown = capacity.get("shutdown", {})
    expect(capacity.get("dropped", 0) - shutdown.get("closedByServer", 0) == 0,
           "the server dropped clients before its shutdown")
    expect(shutdown.get("exitSeconds") is not None, "the server did not exit on SIGTERM")
    expect(shutdown.get("closedByServer") == 16, "shutdown did not close every connection")
