"""The servers under test: CorvaneServer and its yardsticks, each started on the given cores."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from .system import free_port, open_file_limit, raise_open_files, wait_until_listening

# nginx with the stream module, openssl s_server, the mosquitto broker and nats-server.
YARDSTICK_PACKAGES = ["nginx-light", "libnginx-mod-stream", "mosquitto", "openssl", "nats-server"]


class Certificates:
    """A self-signed P-521 certificate signed with SHA-512: what security level 5 accepts."""

    def __init__(self, directory):
        self.cert = directory / "server.pem"
        self.key = directory / "server.key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-521", "-sha512", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", str(self.key),
                        "-out", str(self.cert)], check=True, capture_output=True)


class Process:
    """A server under test; `pids` are the processes whose CPU and memory count."""

    def __init__(self, name, argv, port, cores, log_path, cwd=None):
        self.name = name
        self.port = port
        self.log_path = log_path
        prefix = ["taskset", "-c", cores] if cores else []
        self.log_file = open(log_path, "wb")
        self.process = subprocess.Popen(prefix + argv, stdout=self.log_file,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        preexec_fn=raise_open_files, cwd=cwd)
        try:
            wait_until_listening(port, self.process)
        except Exception:
            self.stop()
            raise

    @property
    def pids(self):
        return [self.process.pid]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log_file.close()

    def tail(self, lines=15):
        try:
            return "\n".join(Path(self.log_path).read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""


class Nginx(Process):
    @property
    def pids(self):
        children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children")
        try:
            return [int(pid) for pid in children.read_text().split()]
        except OSError:
            return [self.process.pid]


def start_corvane(binary, work, certs, cores, open_file_limit=None, settings=None):
    port = free_port()
    config = work / f"config-{port}"
    config.mkdir()
    (config / "config.json").write_text(json.dumps({
        "port": port,
        "serverCertificate": {"certificatePath": str(certs.cert),
                              "privateKeyPath": str(certs.key)}, **(settings or {})}))
    argv = [str(binary), "-ConfigDir", str(config)]
    if open_file_limit:
        # The server raises its soft limit to the hard one; both are set here.
        argv = ["prlimit", f"--nofile={open_file_limit}:{open_file_limit}", "--"] + argv
    # The server takes a machine-wide lock in /run/lock; a private mount of its own keeps the
    # benchmark from colliding with other instances on this machine.
    if os.geteuid() == 0 and shutil.which("unshare"):
        argv = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                'mount -t tmpfs tmpfs /run/lock && exec "$@"', "sh"] + argv
    return Process("CorvaneServer", argv, port, cores, work / f"server-{port}.log")


def start_nginx(work, certs, cores):
    port = free_port()
    prefix = work / f"nginx-{port}"
    prefix.mkdir()
    limit = max(1024, open_file_limit() - 64)
    (prefix / "nginx.conf").write_text(f"""
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 2;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
worker_rlimit_nofile {limit};
events {{ worker_connections {limit}; }}
stream {{
  server {{
    listen 127.0.0.1:{port} ssl backlog=4096;
    ssl_certificate {certs.cert};
    ssl_certificate_key {certs.key};
    ssl_protocols TLSv1.3;
    ssl_ecdh_curve secp521r1;
    ssl_ciphers DEFAULT@SECLEVEL=5;
    ssl_session_cache off;
    ssl_session_tickets off;
    return "ok\\n";
  }}
}}
""")
    server = Nginx("nginx", ["nginx", "-c", str(prefix / "nginx.conf"), "-p", str(prefix),
                             "-g", "daemon off;"], port, cores, prefix / "stdout.log")
    time.sleep(0.3)  # the workers start after the master listens
    return server


def start_s_server(work, certs, cores):
    port = free_port()
    return Process("openssl s_server", [
        "openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", str(certs.cert),
        "-key", str(certs.key), "-tls1_3", "-cipher", "DEFAULT@SECLEVEL=5",
        "-ciphersuites", "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
        "TLS_AES_128_GCM_SHA256", "-groups", "P-521", "-no_cache", "-num_tickets", "0",
        "-naccept", "100000000", "-quiet"], port, cores.split(",")[0] if cores else None,
        work / f"s_server-{port}.log")


def start_mosquitto(work, certs, cores):
    port = free_port()
    conf = work / f"mosquitto-{port}.conf"
    conf.write_text(f"""
per_listener_settings false
allow_anonymous true
persistence false
max_connections -1
log_dest stderr
log_type error
listener {port} 127.0.0.1
certfile {certs.cert}
keyfile {certs.key}
tls_version tlsv1.3
""")
    return Process("mosquitto", ["mosquitto", "-c", str(conf)], port, cores,
                   work / f"mosquitto-{port}.log")


def start_nats(work, certs, cores):
    """nats-server with TLS after its plain INFO line, and its monitoring port for /connz."""
    port = free_port()
    monitor_port = free_port()
    conf = work / f"nats-{port}.conf"
    conf.write_text(f"""
listen: "127.0.0.1:{port}"
http: "127.0.0.1:{monitor_port}"
max_connections: {max(1024, open_file_limit() - 64)}
tls {{
  cert_file: "{certs.cert}"
  key_file: "{certs.key}"
  timeout: 5
}}
""")
    server = Process("nats-server", ["nats-server", "-c", str(conf)], port, cores,
                     work / f"nats-{port}.log")
    server.monitor_port = monitor_port
    return server


def start_socket_holder(work, cores):
    """The trivial peer: accepts plain TCP connections and holds them, nothing else."""
    port = free_port()
    return Process("socket holder", [sys.executable, str(Path(__file__).with_name(
        "socket_holder.py")), str(port)], port, cores, work / f"socket-holder-{port}.log")
