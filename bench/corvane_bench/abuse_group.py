"""Hostile clients beside idle ones (the scenarios themselves are in bench/abuse.py)."""

import sys

from .servers import start_corvane
from .system import ROOT, log, raise_open_files


def run(bench):
    if not bench.wants("abuse"):
        return
    sys.path.insert(0, str(ROOT / "bench"))
    import abuse
    raise_open_files()
    args = bench.args

    def start(open_file_limit=None, settings=None):
        server = start_corvane(args.server, bench.work, bench.certs, bench.server_cores,
                               open_file_limit, settings)
        server.ca_path = bench.certs.cert
        return server

    def idle_clients(server, name_length):
        argv = [str(args.loadgen), "--port", str(server.port), "--threads",
                str(bench.threads), "--clients", str(abuse.IDLE_CLIENTS), "--idle", "100000",
                "--heartbeat-interval", "120", "--quiet"]
        if name_length:
            argv += ["--name-length", str(name_length)]
        if bench.loadgen_cores:
            argv = ["taskset", "-c", bench.loadgen_cores] + argv
        return argv

    results = []
    for name, attack in abuse.SCENARIOS:
        if args.abuse_scenario and not any(chosen in name for chosen in args.abuse_scenario):
            continue
        log(f"abuse: {name}")
        try:
            results.append(abuse.run_scenario(name, attack, start, idle_clients))
        except Exception as error:  # one failed scenario must not hide the others
            bench.failures.append(f"abuse, {name}: {error}")
            log(f"abuse scenario {name} failed: {error}")
    bench.results["abuse"] = results
