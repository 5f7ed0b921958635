"""Handshake rate: CorvaneServer beside nginx and openssl s_server, in interleaved rounds."""

from .servers import start_nginx, start_s_server


def run(bench, have_yardsticks):
    if not bench.wants("handshake"):
        return
    args = bench.args
    contenders = [("handshake.corvane", bench.corvane, []),
                  ("handshake.corvane.tls", bench.corvane, ["--protocol", "tls"])]
    if have_yardsticks:
        contenders += [
            ("handshake.nginx", lambda: start_nginx(bench.work, bench.certs, bench.server_cores),
             ["--protocol", "tls"]),
            ("handshake.s_server",
             lambda: start_s_server(bench.work, bench.certs, bench.server_cores),
             ["--protocol", "tls"])]
    # The machine may be shared: rounds interleave the contenders so that a busy spell hits
    # them alike, and the median round stands.
    for round_number in range(args.rounds):
        for name, start, options in contenders:
            bench.scenario(f"{name}#{round_number}", start, *options, "--handshake-rate",
                           args.handshake_seconds, "--concurrency", args.concurrency)
    for name, _, _ in contenders:
        rounds = [bench.results.pop(f"{name}#{r}") for r in range(args.rounds)
                  if f"{name}#{r}" in bench.results]
        if rounds:
            rounds.sort(key=lambda result: result["handshake"]["perSecond"])
            median = rounds[len(rounds) // 2]
            median["rounds"] = [r["handshake"]["perSecond"] for r in rounds]
            bench.results[name] = median
