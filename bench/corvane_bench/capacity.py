"""Capacity of CorvaneServer: clients held at rising levels with their memory, idle cost and
server-information latency, the shutdown at the largest level, and the reconnect storm."""

from . import memory


def levels(bench):
    """The levels to hold, up to what the descriptor and task limits allow; and the level at
    which the idle cost and the yardsticks' memory are compared."""
    facts = bench.results["machine"]
    # Every server-side connection costs its socket; no level may ask for more descriptors
    # than the kernel lets one process hold, nor for more threads than the machine has left.
    descriptors = facts["openFileHardLimit"] - 100
    tasks_left = min(facts["pidMax"], facts["threadsMax"]) - facts["tasksRunningAtStart"] - 1500
    most = min(bench.args.max_clients, descriptors, tasks_left)
    counts = sorted({n for n in (10, 1000, 10000) if n <= most} | {most})
    mid = max(n for n in counts if n <= 10000)
    return counts, mid, most


def run(bench):
    counts, mid, most = levels(bench)
    if bench.wants("capacity"):
        memory.measure_generator_share(bench, mid)
    args = bench.args
    bench.scenario("capacity.corvane", bench.corvane,
                   "--clients", ",".join(str(n) for n in counts if n <= mid),
                   "--latency", args.probes, "--idle", args.idle_seconds,
                   "--idle-at", mid, "--shutdown", "--heartbeat-interval", "120")
    if most > mid:
        bench.scenario("capacity.corvane.max", bench.corvane, "--clients", most,
                       "--shutdown", "--max-inflight", "64")
    storm_base = min(1000, most)
    bench.scenario("storm.corvane", bench.corvane, "--clients", storm_base,
                   "--storm", storm_base)
