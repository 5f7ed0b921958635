/*
 * Command-line front end that prints the connected clients or holds a connection open. The entry
 * point passes its arguments to clientMain, which installs the signal handling, parses the
 * arguments and constructs a Client; that constructor already connects and completes the
 * handshakes. The info command then prints one list, while connect serves until a signal arrives,
 * with a second thread waiting for it. Errors go to stderr and give exit status 1.
 */
#include "client/client.h"
#include "client/terminal_text.h"
#include "utils/base/display_string.h"
#include "utils/system/console.h"
#include "utils/system/terminate_handler.h"
#ifdef _WIN32
#include "utils/base/windows/text.h"
#endif

#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace {

using vardune::client::Client;
using vardune::client::ClientOptions;

constexpr std::string_view usage = R"(Usage: corvane-client [options] <command>

Commands:
  info      print the names of the clients connected to the server, one per line
            (control characters and bytes that are not UTF-8 escaped, \ doubled)
  connect   stay connected as a named client, answering pings, until interrupted

Options:
  --host HOST          server host name or address (default: localhost)
  --port PORT          server TCP port (default: 39344)
  --ca-file FILE       PEM file with the CA certificates the server must be signed by
                       (required)
  --server-name NAME   name the server certificate must carry (default: the host)
  --name NAME          this client's name (default: corvane-client)
  --uuid UUID          this client's UUID, xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
                       (default: a random one)
  --help               print this text and exit

Exit status: 0 on success, 1 on any error.
)";

// Not derived from std::exception, so only the handler around parseArguments catches it and adds
// the hint about --help.
struct UsageError {
    std::string message;
};

struct Arguments {
    ClientOptions options;
    std::string command;
    bool help = false;
};

// Options and the command may come in any order, so what is required is checked only after the
// loop. An option given twice keeps its last value.
Arguments parseArguments(int argc, char** argv)
{
    Arguments result;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            result.help = true;
            // Returns before those checks, so --help works without a command or CA file, but an
            // error in an earlier argument is still reported first.
            return result;
        }
        if (argument.starts_with("--")) {
            if (i + 1 >= argc)
                throw UsageError {"option " + std::string(argument) + " needs a value"};
            // The next argument is taken as the value whatever it looks like, so "--name --help"
            // sets the name to "--help".
            const std::string value = argv[++i];
            if (argument == "--host") {
                result.options.host = value;
            } else if (argument == "--port") {
                unsigned port = 0;
                const auto [end, error]
                    = std::from_chars(value.data(), value.data() + value.size(), port);
                // from_chars stops at the first character it cannot use, so the end must be
                // compared too: "80x" parses as 80 but is refused. The range check also makes the
                // cast to 16 bits lossless, as 65536 would become 0.
                if (error != std::errc() || end != value.data() + value.size() || port == 0
                    || port > 65535)
                    throw UsageError {"invalid port \"" + value + "\""};
                result.options.port = static_cast<std::uint16_t>(port);
            } else if (argument == "--ca-file") {
                result.options.caFile = vardune::pathFromNarrow(value);
            } else if (argument == "--server-name") {
                result.options.serverName = value;
            } else if (argument == "--name") {
                result.options.clientName = value;
            } else if (argument == "--uuid") {
                const auto uuid = vardune::client::parseUuid(value);
                if (!uuid)
                    throw UsageError {"invalid UUID \"" + value + "\""};
                result.options.clientUuid = *uuid;
            } else {
                throw UsageError {"unknown option " + std::string(argument)};
            }
        } else if (result.command.empty()) {
            // A word with a single dash, such as "-x", lands here too and is refused below as an
            // unknown command.
            result.command = argument;
        } else {
            throw UsageError {"unexpected argument \"" + std::string(argument) + "\""};
        }
    }
    if (result.command.empty())
        throw UsageError {"no command given"};
    if (result.command != "info" && result.command != "connect")
        throw UsageError {"unknown command \"" + result.command + "\""};
    if (result.options.caFile.empty())
        throw UsageError {"--ca-file is required"};
    return result;
}

// Serves the connection until the user interrupts it (SIGINT or SIGTERM, Ctrl+C). A
// termination request of our own only releases the watching thread.
void connectUntilInterrupted(Client& client)
{
    using vardune::service::TerminateHandler;
    // The destructor of a jthread joins, so the watcher has to be released on every way out of
    // this function. It ends before the function returns, which keeps its reference to the client
    // valid.
    std::jthread watcher([&client] {
        TerminateHandler::wait();
        client.stop();
    });
    try {
        client.serve();
    } catch (...) {
        // Without this, leaving by exception would block in the join until the user sent a signal,
        // and the error would not be shown.
        TerminateHandler::terminate();
        throw;
    }
    // Needed when serve returns as well; if a signal caused that, the watcher has already passed
    // its wait.
    TerminateHandler::terminate();
}

int clientMain(int argc, char** argv)
{
    // Before any other thread starts, so that every thread leaves the signals to it.
    const vardune::service::TerminateHandler terminateHandler;

    Arguments arguments;
    // Parsed in a separate block, so that wrong usage is reported before any connection is
    // attempted.
    try {
        arguments = parseArguments(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << "corvane-client: " << error.message << "\n"
                  << "Try 'corvane-client --help' for more information.\n";
        return 1;
    }
    if (arguments.help) {
        std::cout << usage;
        return 0;
    }
    try {
        Client client(arguments.options);
        if (arguments.command == "info") {
            // Names are chosen by other clients, and a server that does not check them may
            // pass on any bytes: none of them may drive the terminal.
            std::string listing;
            for (const auto& name : client.serverInfo())
                listing += vardune::client::escapeControlCharacters(name) + '\n';
            // Written as one text after the whole list has been received, so a failed request
            // prints no partial list.
            vardune::io::writeConsole(stdout, listing);
        } else {
            // The constructor has completed the handshake by now, so this line appears only for an
            // established connection.
            vardune::io::writeConsole(stdout,
                "Connected to " + arguments.options.host + " port "
                    + std::to_string(arguments.options.port) + " as \""
                    + arguments.options.clientName + "\"; press Ctrl+C to disconnect.\n");
            connectUntilInterrupted(client);
        }
    } catch (const vardune::client::ConnectError& error) {
        std::cerr << "corvane-client: " << error.what() << '\n';
        return 1;
    } catch (const vardune::client::TlsError& error) {
        std::cerr << "corvane-client: TLS failure: " << error.what() << '\n';
        return 1;
    } catch (const vardune::client::ProtocolError& error) {
        std::cerr << "corvane-client: protocol error: " << error.what() << '\n';
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "corvane-client: " << error.what() << '\n';
        return 1;
    }
    return 0;
}

} // namespace

#ifdef _WIN32
// The arguments in UTF-16, as the system holds them; the client takes them as UTF-8.
int wmain(int argc, wchar_t** argv)
{
    vardune::windows::NarrowArguments arguments(static_cast<unsigned long>(argc), argv);
    return clientMain(arguments.count(), arguments.vector());
}
#else
int main(int argc, char** argv)
{
    return clientMain(argc, argv);
}
#endif
