// corvane-server-reload PID: the unit's reload. Asks the running server to reload and ends
// with its outcome, so that the service manager reports a reload that failed as failed.

#include "utils/system/terminate_handler.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: corvane-server-reload PID\n", stderr);
        return 2;
    }
    try {
        std::size_t end = 0;
        const int process = std::stoi(argv[1], &end);
        if (argv[1][end] != '\0' || process <= 0)
            throw std::invalid_argument(argv[1]);
        // Well inside the service manager's own time for a reload (90 s by default).
        if (vardune::service::requestServiceReload(process, std::chrono::seconds(60)))
            return 0;
        std::fputs("The configuration was not reloaded: the server goes on with the previous "
                   "one (its status and journal give the reason)\n",
            stderr);
    } catch (const std::logic_error&) {
        std::fprintf(stderr, "corvane-server-reload: not a process id: %s\n", argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-server-reload: %s\n", error.what());
    }
    return 1;
}
