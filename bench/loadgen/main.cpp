/*
 * Parses the options, prepares the process for many sockets, runs the generator and prints its
 * report as JSON on standard output. Progress and faults go to standard error, so the output can
 * be piped into a JSON reader.
 */
#include "bench/loadgen/generator.h"
#include "bench/loadgen/options.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <iostream>

namespace {

// One descriptor per client, and the server may be a yardstick that holds many.
void raiseOpenFileLimit(std::size_t needed)
{
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(needed) + 1024;
    if (limit.rlim_cur >= wanted) {
        return;
    }
    // Raising the hard limit takes privilege, so it is raised only if it is below what is wanted.
    // If that is refused, the fallback lifts the soft limit as far as the hard one and the run
    // goes on with a warning.
    rlimit raised {std::max(wanted, limit.rlim_cur), std::max(wanted, limit.rlim_max)};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        raised = {limit.rlim_max, limit.rlim_max};
        setrlimit(RLIMIT_NOFILE, &raised);
        std::cerr << "loadgen: open-file limit is " << limit.rlim_max << ", below " << wanted
                  << " needed\n";
    }
}

} // namespace

int main(int argc, char** argv)
{
    using namespace vardune::bench;
    const Options options = parseOptions(argc, argv);
    // Writing to a connection the server has closed would otherwise kill the process; ignored, it
    // shows up as an EPIPE error.
    std::signal(SIGPIPE, SIG_IGN);
    // Takes the largest load, not the sum: concurrency 64, levels 1000 and 5000 and a storm of 500
    // ask for 5500, to which raiseOpenFileLimit() adds 1024.
    std::size_t needed = options.concurrency;
    for (const std::size_t clients : options.levels) {
        needed = std::max(needed, clients);
    }
    raiseOpenFileLimit(needed + options.storm);
    try {
        Generator generator(options);
        std::cout << generator.run().dump() << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "loadgen: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
