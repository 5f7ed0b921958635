"""Facts of the machine and the small helpers every scenario uses."""

import os
import platform
import resource
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until_listening(port, process, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"server exited with {process.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {timeout} s")


def raise_open_files():
    """In the child before exec: as many descriptors as the kernel allows us."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for wanted in (1 << 20, 262144, 65536):
        if wanted <= hard:
            break
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return
        except (ValueError, OSError):
            continue
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def open_file_limit():
    """The hard limit a child can reach (without CAP_SYS_RESOURCE it cannot go higher)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for wanted in (1 << 20, 262144, 65536):
        if wanted <= hard:
            return hard
        try:
            probe = subprocess.run(["prlimit", f"--nofile={wanted}:{wanted}", "true"],
                                   capture_output=True)
            if probe.returncode == 0:
                return wanted
        except FileNotFoundError:
            break
    return hard


def read_int(path, default=0):
    try:
        return int(Path(path).read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return default


def machine_facts():
    meminfo = Path("/proc/meminfo").read_text().splitlines()
    total_kib = next(int(line.split()[1]) for line in meminfo if line.startswith("MemTotal:"))
    model = ""
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    # The kernel's own count: walking /proc races with tasks that end meanwhile.
    tasks = int(Path("/proc/loadavg").read_text().split()[3].split("/")[1])
    return {
        "cores": os.cpu_count(),
        "coresAvailable": len(os.sched_getaffinity(0)),
        "cpu": model,
        "memoryGiB": round(total_kib / (1 << 20), 1),
        "kernel": platform.release(),
        "pidMax": read_int("/proc/sys/kernel/pid_max"),
        "threadsMax": read_int("/proc/sys/kernel/threads-max"),
        "maxMapCount": read_int("/proc/sys/vm/max_map_count"),
        "openFileHardLimit": open_file_limit(),
        "ephemeralPorts": Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split(),
        "somaxconn": read_int("/proc/sys/net/core/somaxconn"),
        "tasksRunningAtStart": tasks,
        "loadAverageAtStart": os.getloadavg()[0],
    }


def ensure_packages(packages):
    missing = [p for p in packages
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout != "install ok installed"]
    if not missing:
        return True
    if os.geteuid() != 0:
        log(f"missing Debian packages {' '.join(missing)}; yardsticks skipped")
        return False
    log(f"installing {' '.join(missing)}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], env=env, check=False)
    done = subprocess.run(["apt-get", "install", "-y", "-qq", *missing], env=env)
    return done.returncode == 0


def build_release(build_dir):
    log(f"building in release mode in {build_dir}")
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", "4", "--target", "CorvaneServer",
                    "loadgen"], check=True)
    return build_dir / "CorvaneServer", build_dir / "bench" / "loadgen"
