"""The tables bench/run prints and writes: the machine, the scale targets, every figure."""

TOTAL_TARGET_KIB = 48


def markdown(header, rows):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    lines = ["| " + " | ".join(h.ljust(widths[i]) for i, h in enumerate(header)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(str(c).ljust(widths[i]) for i, c in enumerate(r)) + " |"
              for r in rows]
    return "\n".join(lines)


def num(value, digits=0, unit=""):
    if value is None:
        return "n/a"
    return f"{value:,.{digits}f}{unit}"


def kib(value):
    return num(value / 1024 if value is not None else None, 1, " KiB")


def level_of(results, key, clients):
    for entry in (results.get(key) or {}).get("levels", []):
        if entry.get("clients") == clients and entry.get("reached"):
            return entry
    return None


def most_held(results, key):
    reached = [entry["clients"] for entry in (results.get(key) or {}).get("levels", [])
               if entry.get("reached")]
    return max(reached) if reached else None


def machine(results):
    facts = results["machine"]
    rows = [("CPU", f"{facts['cpu']}, {facts['cores']} cores ({facts['coresAvailable']} ours)"),
            ("Memory", f"{facts['memoryGiB']} GiB"),
            ("Kernel", facts["kernel"]),
            ("Limits", f"{facts['openFileHardLimit']:,} descriptors, pid_max {facts['pidMax']:,}, "
                       f"threads-max {facts['threadsMax']:,}, somaxconn {facts['somaxconn']:,}"),
            ("Load average", f"{facts['loadAverageAtStart']:.1f} at the start, "
                             f"{facts.get('loadAverageAtEnd', 0):.1f} at the end"),
            ("Kernel memory", "KernelStack, PageTables and Slab are machine-wide: the totals "
                              "are only sound when nothing else ran")]
    return markdown(("Machine", ""), rows)


def targets(results):
    """The scale targets, each beside its yardsticks, from the figures of this run."""
    rows = []

    def load_of(*keys):
        loads = [value for key in keys for value in
                 (results.get(key) or {}).get("loadAverage", [])]
        return f"{min(loads):.0f}-{max(loads):.0f}" if loads else ""

    def verdict(value, good):
        return "n/a" if value is None else ("met" if good(value) else "missed")

    corvane = (results.get("handshake.corvane") or {}).get("handshake", {})
    nginx = (results.get("handshake.nginx") or {}).get("handshake", {})
    ratio = None
    if corvane.get("perServerCpuSecond") and nginx.get("perServerCpuSecond"):
        ratio = corvane["perServerCpuSecond"] / nginx["perServerCpuSecond"]
    rows.append(("Handshakes per server CPU-second, TLS and protocol handshake",
                 f"{corvane['perServerCpuSecond']:.0f} ({ratio:.2f} x nginx)" if ratio else "n/a",
                 ">= 1.05 x nginx",
                 f"nginx stream, 2 workers: {nginx['perServerCpuSecond']:.0f}" if ratio else "",
                 verdict(ratio, lambda v: v >= 1.05),
                 load_of("handshake.corvane", "handshake.nginx")))

    ours = level_of(results, "capacity.corvane", 10000) or {}
    total = ours.get("totalPerClientBytes")
    peers = [f"{name} {kib(entry['totalPerClientBytes'])} (RSS {kib(entry['rssPerClientBytes'])})"
             for name, key in (("mosquitto", "peer.mosquitto"), ("NATS", "peer.nats"))
             for entry in [level_of(results, key, 10000) or {}]
             if entry.get("totalPerClientBytes") is not None]
    rows.append(("Memory per idle client at 10,000, RSS + kernel stacks, page tables, slab",
                 f"{kib(total)} (RSS {kib(ours.get('rssPerClientBytes'))})"
                 if total is not None else "n/a",
                 f"<= {TOTAL_TARGET_KIB} KiB", ", ".join(peers),
                 verdict(total, lambda v: v <= TOTAL_TARGET_KIB * 1024),
                 load_of("capacity.corvane", "peer.mosquitto", "peer.nats")))

    for clients, target, good in ((1000, "p50 < 5 ms, p99 < 15 ms",
                                   lambda info: info["p50Ms"] < 5 and info["p99Ms"] < 15),
                                  (10000, "p50 < 50 ms", lambda info: info["p50Ms"] < 50)):
        info = (level_of(results, "capacity.corvane", clients) or {}).get("serverInfo") or {}
        connz = (level_of(results, "peer.nats", clients) or {}).get("serverInfo") or {}
        measured = info if info.get("probes") else None

        def good_and_below(info, good=good, connz=connz):
            return good(info) and (not connz.get("probes") or info["p50Ms"] < connz["p50Ms"])

        rows.append((f"Server information at {clients:,} clients",
                     f"p50 {info['p50Ms']:.1f} ms, p99 {info['p99Ms']:.1f} ms"
                     if measured else "n/a", target + ", p50 below NATS /connz",
                     f"NATS /connz p50 {connz['p50Ms']:.1f} ms, p99 {connz['p99Ms']:.1f} ms"
                     if connz.get("probes") else "",
                     verdict(measured, good_and_below), load_of("capacity.corvane", "peer.nats")))

    largest = max(((results.get(key) or {}).get("shutdown") or {}
                   for key in ("capacity.corvane", "capacity.corvane.max")),
                  key=lambda shutdown: shutdown.get("clients", 0))
    seconds = largest.get("exitSeconds")
    rows.append((f"Shutdown at {largest.get('clients', 0):,} clients, SIGTERM to exit",
                 f"{seconds:.2f} s" if seconds is not None else "n/a", "< 1.5 s", "",
                 verdict(seconds, lambda v: v < 1.5),
                 load_of("capacity.corvane", "capacity.corvane.max")))

    held = max(filter(None, (most_held(results, "capacity.corvane"),
                             most_held(results, "capacity.corvane.max"))), default=None)
    limit = results["machine"]["openFileHardLimit"]
    peers = [f"{name} {most_held(results, key):,}"
             for name, key in (("mosquitto", "peer.mosquitto"), ("NATS", "peer.nats"))
             if most_held(results, key)]
    rows.append((f"Clients held under a {limit:,}-descriptor limit",
                 f"{held:,}" if held else "n/a", f"{limit - 100:,} (kept)", ", ".join(peers),
                 verdict(held, lambda v: v >= limit - 100),
                 load_of("capacity.corvane", "capacity.corvane.max", "peer.mosquitto",
                         "peer.nats")))

    storm = (results.get("storm.corvane") or {}).get("storm") or {}
    seconds = storm.get("registeredSeconds")
    rows.append((f"Reconnect storm, {storm.get('clients', 1000):,} clients with live UUIDs",
                 f"{seconds:.2f} s" if seconds is not None else "n/a", "< 1.5 s (kept)", "",
                 verdict(seconds, lambda v: v < 1.5), load_of("storm.corvane")))

    idle = next((level["idle"] for level in (results.get("capacity.corvane") or {}).get(
        "levels", []) if level.get("idle")), {})
    percent = idle.get("cpuPercentOfOneCore")
    rows.append((f"Idle CPU with {ours.get('clients', 10000):,} clients",
                 f"{percent:.2f} % of one core" if percent is not None else "n/a",
                 "0 % rounded (kept)", "", verdict(percent, lambda v: v < 0.5),
                 load_of("capacity.corvane")))
    return markdown(("Figure", "CorvaneServer", "Target", "Yardsticks", "", "Load average"), rows)


def handshake_rows(results):
    rows = []
    rates = {}
    for key, label in (("handshake.corvane", "CorvaneServer, TLS + protocol handshake"),
                       ("handshake.corvane.tls", "CorvaneServer, TLS only"),
                       ("handshake.nginx", "nginx stream, 2 workers"),
                       ("handshake.s_server", "openssl s_server (1 process)"),
                       ("handshake", "CorvaneServer, TLS + protocol handshake")):
        result = results.get(key)
        if not result:
            continue
        figures = result["handshake"]
        rates[key] = figures
        rounds = result.get("rounds")
        rows.append(("Handshake rate", label, f"{num(figures['perSecond'])}/s"
                     f" ({num(figures.get('perServerCpuSecond'))} per server CPU-second,"
                     f" {figures['failed']} failed"
                     + (f"; rounds {', '.join(num(r) for r in rounds)}" if rounds else "") + ")",
                     ""))
    nginx = rates.get("handshake.nginx")
    if nginx:
        for key in ("handshake.corvane", "handshake.corvane.tls"):
            if key in rates and nginx["perSecond"]:
                per_cpu = ""
                ours, theirs = rates[key].get("perServerCpuSecond"), nginx.get("perServerCpuSecond")
                if ours and theirs:
                    per_cpu = f" ({ours / theirs:.2f} per server CPU-second)"
                rows.append(("Handshake rate", f"ratio {key.split('.', 1)[1]} / nginx",
                             f"{rates[key]['perSecond'] / nginx['perSecond']:.2f}{per_cpu}",
                             ">= 1.05 per CPU-second" if key == "handshake.corvane" else ""))
    s_server = rates.get("handshake.s_server")
    if s_server and s_server.get("perServerCpuSecond") and nginx:
        rows.append(("Handshake rate", "s_server per core, x2 / nginx",
                     f"{2 * s_server['perServerCpuSecond'] / nginx['perSecond']:.2f}", ""))
    return rows


def memory_text(level):
    text = f"RSS {num(level.get('rssPerClientBytes', 0) / 1024, 1)} KiB/client"
    kernel = level.get("kernelPerClientBytes")
    if kernel and level.get("totalPerClientBytes") is not None:
        text += (f", total {kib(level['totalPerClientBytes'])}/client (kernel stacks "
                 f"{kib(kernel['kernelStack'])}, page tables {kib(kernel['pageTables'])}, slab "
                 f"{kib(kernel['slab'])} less the generator's "
                 f"{kib(level['generatorSlabPerClientBytes'])})")
    return text


def capacity_rows(results):
    rows = []
    for key in ("capacity", "capacity.corvane", "capacity.corvane.max", "peer.mosquitto",
                "peer.nats"):
        result = results.get(key)
        if not result:
            continue
        who = result["server"]
        ours = who == "CorvaneServer"
        for level in result.get("levels", []):
            n = level["clients"]
            label = f"{who}, {n:,} clients"
            if not level.get("reached"):
                rows.append(("Capacity", label, f"NOT reached: held {level.get('held')}", ""))
                continue
            registered = level.get("registeredNames")
            rows.append(("Capacity", label,
                         f"ramp {num(level['rampSeconds'], 1)} s, {memory_text(level)}, "
                         f"{level.get('threads')} threads, {level.get('descriptors')} fds"
                         + (f", {registered} registered" if registered is not None else ""),
                         f"total <= {TOTAL_TARGET_KIB} KiB" if ours and n == 10000 else ""))
            info = level.get("serverInfo")
            if info and info.get("probes"):
                rows.append(("Server-info latency" if ours else "Connection list (/connz)", label,
                             f"p50 {num(info['p50Ms'], 2)} ms, p99 {num(info['p99Ms'], 2)} ms, "
                             f"max {num(info['maxMs'], 2)} ms ({info['probes']} probes)",
                             {1000: "p50 < 5, p99 < 15 ms", 10000: "p50 < 50 ms"}.get(n, "")
                             if ours else ""))
            idle = level.get("idle")
            if idle:
                rows.append(("Idle cost", label,
                             f"{num(idle.get('cpuPercentOfOneCore'), 2)} % of one core over "
                             f"{num(idle['seconds'], 0)} s ({idle['heartbeatsFromServer']} "
                             "heartbeats from the server)", "< 1 % at 10,000" if ours else ""))
        shutdown = result.get("shutdown")
        dropped = result.get("dropped", 0) - (shutdown or {}).get("closedByServer", 0)
        if dropped:
            rows.append(("Capacity", f"{who}: connections dropped", str(dropped), "0"))
        if shutdown:
            rows.append(("Shutdown", f"{who}, {shutdown['clients']:,} clients",
                         f"{num(shutdown.get('exitSeconds'), 2)} s from SIGTERM to exit",
                         "< 3 s at 10,000, < 1.5 s at the largest"))
    generator = (results.get("kernel.generator") or {}).get("levels") or [{}]
    if generator[-1].get("kernelPerClientBytes"):
        rows.append(("Capacity", f"generator's own sockets, {generator[-1]['clients']:,} plain "
                     "TCP clients of a socket holder",
                     f"slab {kib(generator[-1]['kernelPerClientBytes']['slab'])} per pair of "
                     "sockets; half of it is taken off every server's slab", ""))
    return rows


def abuse_rows(results):
    rows = []
    for abuse in results.get("abuse", []):
        def mib(key):
            return num(abuse[key] / (1 << 20), 0) if abuse.get(key) is not None else "n/a"
        extra = ""
        if abuse.get("successorRegisteredMaxSeconds") is not None:
            extra += (f"; successor registered within "
                      f"{num(abuse['successorRegisteredMaxSeconds'], 2)} s")
        if "attackersAdmitted" in abuse:
            extra += f"; {abuse['attackersAdmitted']} attackers admitted"
        if "closedByTheServer" in abuse:
            extra += f"; {abuse['closedByTheServer']} closed by the server"
        if "answeredAndClosedCleanly" in abuse:
            extra += (f"; {abuse['answeredAndClosedCleanly']} of {abuse['tried']} answered"
                      f" and closed cleanly")
        if "pairs" in abuse:
            extra += f"; {abuse['pairs']} pairs"
        if "parkedClosed" in abuse:
            extra += (f"; {abuse['parkedClosed']} of {abuse['parked']} parked let go, median"
                      f" {num(abuse['parkedClosedAfterSeconds'], 1)} s after parking")
        if "honestHandshakes" in abuse:
            extra += (f"; honest handshakes from another address p50 "
                      f"{num(abuse['honestP50Ms'], 0)} ms, max {num(abuse['honestMaxMs'], 0)}"
                      f" ms ({abuse['honestHandshakes']} done, {abuse['honestFailed']} failed)")
        if "nonReaderKernelBytes" in abuse:
            extra += (f"; kernel holds {num(abuse['nonReaderKernelBytes'] / 1024, 0)} KiB for"
                      f" the non-reader; 8 MiB of answers read in p50 "
                      f"{num(abuse['largeReadP50Ms'], 0)} ms ({abuse['largeReads']} reads)")
        rows.append(("Abuse", abuse["scenario"],
                     f"RSS {mib('rssBeforeBytes')} / {mib('rssPeakBytes')} / "
                     f"{mib('rssSettledBytes')} MiB (before / peak / 5 s after); others' server "
                     f"info p50 {num(abuse['serverInfoP50Ms'], 1)} ms, p99 "
                     f"{num(abuse['serverInfoP99Ms'], 1)} ms ({abuse['probes']} probes, "
                     f"{abuse['probesUnanswered']} unanswered, {len(abuse['probeFailures'])} "
                     f"failed); SIGTERM to exit {num(abuse['shutdownSeconds'], 2)} s{extra}",
                     "p99 < 1,000 ms, exit < 3 s"))
    return rows


def storm_rows(results):
    rows = []
    for key in ("storm.corvane", "capacity"):
        storm = (results.get(key) or {}).get("storm")
        if storm:
            rows.append(("Reconnect storm", f"{storm['clients']:,} clients with live UUIDs",
                         f"all answered {num(storm['handshakeResponsesSeconds'], 2)} s, "
                         f"predecessors pinged {num(storm['predecessorsPingedSeconds'], 2)} s, "
                         f"all registered {num(storm['registeredSeconds'], 2)} s", ""))
    return rows


def details(results):
    rows = (handshake_rows(results) + capacity_rows(results) + abuse_rows(results)
            + storm_rows(results))
    return markdown(("Scenario", "Case", "Figure", "Target"), rows)
