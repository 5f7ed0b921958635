"""The peers that hold idle TLS clients as CorvaneServer does: the mosquitto broker and
nats-server, with their memory per client and, for NATS, the time its monitoring port takes to
list every connection with its name."""

from . import capacity, memory
from .servers import YARDSTICK_PACKAGES, start_mosquitto, start_nats
from .system import ensure_packages


def install_yardsticks(bench):
    return (not bench.args.no_yardsticks
            and any(bench.wants(group) for group in ("handshake", "peer"))
            and ensure_packages(YARDSTICK_PACKAGES))


def run(bench):
    if not bench.wants("peer"):
        return
    args = bench.args
    _, mid, _ = capacity.levels(bench)
    memory.measure_generator_share(bench, mid)
    most = min(args.max_clients, bench.results["machine"]["openFileHardLimit"] - 100)
    counts = ",".join(str(n) for n in sorted({n for n in (1000, mid, most) if n <= most}))
    common = ["--clients", counts, "--idle", args.idle_seconds, "--idle-at", mid,
              "--heartbeat-interval", "120"]
    bench.scenario("peer.mosquitto",
                   lambda: start_mosquitto(bench.work, bench.certs, bench.server_cores),
                   "--protocol", "mqtt", *common)
    bench.scenario("peer.nats", lambda: start_nats(bench.work, bench.certs, bench.server_cores),
                   lambda server: ["--protocol", "nats", "--monitor-port", server.monitor_port,
                                   "--latency", args.probes, *common])
