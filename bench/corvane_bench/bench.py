"""One benchmark run: the work directory, the cores, the load generator and the results."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from . import abuse_group, capacity, handshake, memory, peers, report, smoke
from .servers import Certificates, start_corvane
from .system import log, machine_facts, raise_open_files

GROUPS = ["handshake", "capacity", "storm", "peer", "abuse"]


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = Path(tempfile.mkdtemp(prefix="corvane-bench-"))
        # The broker drops its privileges before it reads the key; these are throw-away files.
        self.work.chmod(0o755)
        self.certs = Certificates(self.work)
        self.certs.key.chmod(0o644)
        cores = sorted(os.sched_getaffinity(0))
        # On a small machine pinning would only put the server and the generator on the
        # same two cores anyway; then let the scheduler share them.
        self.pin = len(cores) > 2 and not args.smoke
        self.server_cores = ",".join(map(str, cores[:2])) if self.pin else None
        self.loadgen_cores = ",".join(map(str, cores[2:])) if self.pin else None
        self.threads = max(1, min(8, len(cores) - 2)) if self.pin else 2
        self.facts = machine_facts()
        if self.pin:
            # This script's own clients (the abuse scenarios' attackers and probe) keep off
            # the server's cores too.
            os.sched_setaffinity(0, cores[2:])
        self.results = {}
        self.failures = []

    def wants(self, group):
        return not self.args.only or group in self.args.only

    def loadgen(self, server, *options, timeout=900):
        argv = [str(self.args.loadgen), "--port", str(server.port), "--threads",
                str(self.threads)]
        for pid in server.pids:
            argv += ["--server-pid", str(pid)]
        argv += [str(option) for option in options]
        if self.args.smoke:
            argv.append("--quiet")
        if self.loadgen_cores:
            argv = ["taskset", "-c", self.loadgen_cores] + argv
        log(" ".join(argv))
        done = subprocess.run(argv, stdout=subprocess.PIPE, timeout=timeout,
                              preexec_fn=raise_open_files)
        if done.returncode != 0:
            raise RuntimeError(f"loadgen exited with {done.returncode}\n{server.tail()}")
        return json.loads(done.stdout)

    def scenario(self, name, start, *options, group=None):
        """Starts a server, runs the generator against it with `options`, keeps the result.

        `options` may be a function of the started server, for options only it knows."""
        if not self.wants(group or name.split(".")[0].split("#")[0]):
            return None
        log(f"scenario {name}")
        load = os.getloadavg()[0]
        server = start()
        try:
            if len(options) == 1 and callable(options[0]):
                options = options[0](server)
            result = self.loadgen(server, *options)
            result["server"] = server.name
            # The machine may be shared: what else ran beside each figure.
            result["loadAverage"] = [load, os.getloadavg()[0]]
            self.results[name] = result
            return result
        except Exception as error:  # one failed scenario must not hide the others' figures
            self.failures.append(f"{name}: {error}")
            log(f"scenario {name} failed: {error}")
            return None
        finally:
            server.stop()

    def corvane(self):
        return start_corvane(self.args.server, self.work, self.certs, self.server_cores)

    def run(self):
        self.results["machine"] = self.facts
        self.results["command"] = " ".join([sys.argv[0]] + sys.argv[1:])
        try:
            if self.args.smoke:
                smoke.run(self)
            else:
                have_yardsticks = peers.install_yardsticks(self)
                handshake.run(self, have_yardsticks)
                capacity.run(self)
                if have_yardsticks and not self.args.no_peer:
                    peers.run(self)
                abuse_group.run(self)
        finally:
            self.write_results()
            if not self.args.keep:
                shutil.rmtree(self.work, ignore_errors=True)
        return 1 if self.failures else 0

    def write_results(self):
        out = Path(self.args.out)
        out.mkdir(parents=True, exist_ok=True)
        self.results["failures"] = self.failures
        memory.count_whole(self.results)
        self.results["machine"]["loadAverageAtEnd"] = os.getloadavg()[0]
        (out / "bench-results.json").write_text(json.dumps(self.results, indent=2) + "\n")
        table = report.details(self.results)
        if not self.args.smoke and not self.args.only:
            table = report.targets(self.results) + "\n\n" + table
        table = report.machine(self.results) + "\n\n" + table
        (out / "bench-table.md").write_text(table + "\n")
        print(table)
        if self.failures:
            print("\nFailures:\n" + "\n".join(f"- {f}" for f in self.failures))
        print(f"\nFull figures: {out / 'bench-results.json'}")
