"""Memory per idle client counted whole: the server's RSS plus what the kernel holds for it.

The generator reports, for each level, the growth per client of /proc/meminfo's KernelStack,
PageTables and Slab from the server's start (before its first client) to the plateau with the
clients held. Those are machine-wide: they hold the generator's own sockets too, and whatever
else the machine did meanwhile, so the figures are only worth their name on a quiet machine.

The generator's share is measured against a trivial peer (socket_holder.py) holding plain TCP
connections: there both ends cost the kernel the same objects (a TCP socket, its inode and
file, an epoll item), so half the slab's growth per connection is the generator's end. That
half is taken off every server's slab growth. The generator's threads are fixed, so its kernel
stacks do not grow; its page tables grow with its own TLS state, a few bytes per client, which
stay in the server's figure."""

from .servers import start_socket_holder

GENERATOR = "kernel.generator"


def measure_generator_share(bench, clients):
    if GENERATOR in bench.results:
        return
    # Needed by whichever of the capacity and peer groups runs.
    group = "capacity" if bench.wants("capacity") else "peer"
    bench.scenario(GENERATOR, lambda: start_socket_holder(bench.work, bench.server_cores),
                   "--protocol", "tcp", "--clients", clients, group=group)


def generator_slab_per_client(results):
    levels = (results.get(GENERATOR) or {}).get("levels") or [{}]
    kernel = levels[-1].get("kernelPerClientBytes") if levels[-1].get("reached") else None
    return kernel["slab"] / 2 if kernel else None


def count_whole(results):
    """Adds `generatorSlabPerClientBytes` and `totalPerClientBytes` to every level measured."""
    share = generator_slab_per_client(results)
    if share is None:
        return
    for key, result in results.items():
        if key == GENERATOR or not isinstance(result, dict):
            continue
        for level in result.get("levels", []):
            kernel = level.get("kernelPerClientBytes")
            if kernel is None or level.get("rssPerClientBytes") is None:
                continue
            level["generatorSlabPerClientBytes"] = share
            level["totalPerClientBytes"] = (level["rssPerClientBytes"] + kernel["kernelStack"]
                                            + kernel["pageTables"] + kernel["slab"] - share)
