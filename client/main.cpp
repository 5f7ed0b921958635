#include "client/client.h"
#include "client/tls_client_context.h"
#include "utils/base/display_string.h"
#include "utils/codec/terminal_text.h"
#include "utils/codec/utf8.h"
#include "utils/io/stop_source.h"
#include "utils/system/console.h"
#include "utils/system/terminate_handler.h"
#ifdef _WIN32
#include "utils/base/windows/text.h"
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using vardune::client::Client;
using vardune::client::ClientOptions;

constexpr std::string_view versionText = "corvane-client version " CORVANE_VERSION "\n";

constexpr std::string_view usage = R"(Usage: corvane-client [options] <command>

Commands:
  info      print the names of the clients connected to the server, one per line
            (control characters and bytes that are not UTF-8 escaped, \ doubled)
  connect   stay connected as a named client, answering pings, until interrupted

Options:
  --host HOST          server host name or address (default: localhost)
  --port PORT          server TCP port (default: 39344)
  --ca-file FILE       PEM file of CA certificates to trust instead of the system's
  --ca-path DIR        directory of CA certificates named by subject hash (c_rehash)
                       to trust instead of the system's; may be given with --ca-file
  --server-name NAME   name the server certificate must carry (default: the host)
  --name NAME          this client's name, at most 255 bytes of UTF-8
                       (default: corvane-client)
  --uuid UUID          this client's UUID, xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
                       (default: a random one)
  --json               info: print the names as a JSON array of strings
  --reconnect          connect: connect again whenever the connection is lost or
                       cannot be made, after 1 s, then twice as long each time up
                       to 60 s, each wait drawn at random between half and all of it
  -h, --help           print this text and exit
  --version            print the version and exit

An option's value follows it as the next argument or after '=' (--port=39344).

Exit status: 0 on success, 1 on a failure, 2 on a usage error.
)";

constexpr std::size_t maxClientNameLength = 255;

// Not derived from std::exception, so only the handler around parseArguments catches it and adds
// the hint about --help.
struct UsageError {
    std::string message;
};

// Standard output could not take what was written (a full disk, a closed pipe).
struct OutputError {
    std::string message;
};

struct Arguments {
    ClientOptions options;
    std::string command;
    bool json = false;
    bool reconnect = false;
    bool help = false;
    bool version = false;
};

std::uint16_t parsePort(const std::string& value)
{
    unsigned port = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (error != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535)
        throw UsageError {"invalid port \"" + value + "\""};
    return static_cast<std::uint16_t>(port);
}

void setOption(Arguments& result, std::string_view option, const std::string& value)
{
    auto& options = result.options;
    if (option == "--host") {
        options.host = value;
    } else if (option == "--port") {
        options.port = parsePort(value);
    } else if (option == "--ca-file") {
        options.caFile = vardune::pathFromNarrow(value);
    } else if (option == "--ca-path") {
        options.caPath = vardune::pathFromNarrow(value);
    } else if (option == "--server-name") {
        options.serverName = value;
    } else if (option == "--name") {
        // The server closes the connection, without a word, on a name it cannot list.
        if (value.size() > maxClientNameLength)
            throw UsageError {"the client name is longer than 255 bytes"};
        if (!vardune::utf8::isValid(value))
            throw UsageError {"the client name is not valid UTF-8"};
        options.clientName = value;
    } else { // --uuid
        if (!vardune::client::parseUuid(value))
            throw UsageError {"invalid UUID \"" + value + "\""};
        options.clientUuid = value;
    }
}

Arguments parseArguments(int argc, char** argv)
{
    Arguments result;
    bool operandsOnly = false;
    std::vector<std::string_view> operands;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (operandsOnly || !argument.starts_with("-") || argument == "-") {
            operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            operandsOnly = true;
            continue;
        }
        const auto equals = argument.find('=');
        const std::string_view option = argument.substr(0, equals);
        bool* flag = nullptr;
        if (option == "--help" || option == "-h")
            flag = &result.help;
        else if (option == "--version")
            flag = &result.version;
        else if (option == "--json")
            flag = &result.json;
        else if (option == "--reconnect")
            flag = &result.reconnect;
        if (flag) {
            if (equals != std::string_view::npos)
                throw UsageError {"option " + std::string(option) + " takes no value"};
            *flag = true;
            if (result.help || result.version)
                return result;
            continue;
        }
        constexpr std::string_view valueOptions[]
            = {"--host", "--port", "--ca-file", "--ca-path", "--server-name", "--name", "--uuid"};
        if (std::find(std::begin(valueOptions), std::end(valueOptions), option)
            == std::end(valueOptions))
            throw UsageError {"unknown option " + std::string(option)};
        std::string value;
        if (equals != std::string_view::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            throw UsageError {"option " + std::string(option) + " needs a value"};
        }
        setOption(result, option, value);
    }
    if (operands.empty())
        throw UsageError {"no command given"};
    if (operands.size() > 1)
        throw UsageError {"unexpected argument \"" + std::string(operands[1]) + "\""};
    result.command = operands.front();
    if (result.command != "info" && result.command != "connect")
        throw UsageError {"unknown command \"" + result.command + "\""};
    if (result.json && result.command != "info")
        throw UsageError {"--json applies to the info command only"};
    if (result.reconnect && result.command != "connect")
        throw UsageError {"--reconnect applies to the connect command only"};
    return result;
}

void writeOutput(std::string_view text)
{
    errno = 0;
    vardune::io::writeConsole(stdout, text);
    if (std::ferror(stdout)) {
        const int error = errno;
        throw OutputError {std::string("could not write to standard output")
            + (error != 0 ? std::string(": ") + std::strerror(error) : std::string())};
    }
}

// What the user is told about a failure, without the program's name.
std::string describe(const std::exception& error)
{
    using namespace vardune::client;
    if (dynamic_cast<const ServerNameError*>(&error)) {
        return std::string("TLS failure: ") + error.what()
            + "; it is checked for the host name unless --server-name gives another";
    }
    if (dynamic_cast<const CertificateError*>(&error)) {
        return std::string("TLS failure: ") + error.what()
            + "; --ca-file and --ca-path choose the certificates to trust";
    }
    if (dynamic_cast<const TlsError*>(&error))
        return std::string("TLS failure: ") + error.what();
    if (dynamic_cast<const ConnectionClosedError*>(&error)
        || dynamic_cast<const ServerInfoTooLargeError*>(&error))
        return error.what();
    if (dynamic_cast<const ProtocolError*>(&error))
        return std::string("protocol error: ") + error.what();
    return error.what();
}

// A failure that connecting again may mend: the server is away, restarting or overloaded.
// An untrusted certificate is not one of them.
bool isTransient(const std::exception& error)
{
    using namespace vardune::client;
    if (dynamic_cast<const CertificateError*>(&error))
        return false;
    return dynamic_cast<const ConnectError*>(&error) || dynamic_cast<const TlsError*>(&error)
        || dynamic_cast<const ProtocolError*>(&error);
}

// Waits between connection attempts: 1 s, doubled after each failed attempt up to 60 s, and
// each wait drawn uniformly from the upper half of that, so that the clients of a restarted
// server do not all come back at the same moment.
class Backoff {
public:
    std::chrono::milliseconds next()
    {
        const auto ceiling = current_;
        current_ = std::min(current_ * 2, maximum);
        std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(
            ceiling.count() / 2, ceiling.count());
        return std::chrono::milliseconds(draw(random_));
    }
    void reset() { current_ = initial; }

private:
    static constexpr std::chrono::milliseconds initial {1000};
    static constexpr std::chrono::milliseconds maximum {60000};
    std::chrono::milliseconds current_ = initial;
    std::mt19937 random_ {std::random_device {}()};
};

// The connection that an interruption (SIGINT or SIGTERM, Ctrl+C) stops, and the wait
// between attempts that it ends.
class Interruption {
public:
    void interrupt()
    {
        const std::lock_guard lock(mutex_);
        interrupted_ = true;
        if (client_)
            client_->stop();
        wait_.requestStop();
    }
    // False when the interruption came first.
    bool attach(Client* client)
    {
        const std::lock_guard lock(mutex_);
        client_ = client;
        return !interrupted_;
    }
    // True when interrupted during the wait.
    bool waitFor(std::chrono::milliseconds delay) const { return wait_.waitFor(delay); }

private:
    std::mutex mutex_;
    Client* client_ = nullptr; // guarded by mutex_
    bool interrupted_ = false; // guarded by mutex_
    vardune::io::StopSource wait_;
};

void serveUntilInterrupted(const Arguments& arguments, Interruption& interruption)
{
    const auto& options = arguments.options;
    Backoff backoff;
    for (;;) {
        try {
            Client client(options);
            backoff.reset();
            if (!interruption.attach(&client))
                return;
            struct Detach {
                Interruption& interruption;
                ~Detach() { interruption.attach(nullptr); }
            } detach {interruption};
            writeOutput("Connected to " + options.host + " port " + std::to_string(options.port)
                + " as \"" + options.clientName + "\"; press Ctrl+C to disconnect.\n");
            client.serve();
            return;
        } catch (const std::exception& error) {
            if (!arguments.reconnect || !isTransient(error))
                throw;
            const auto delay = backoff.next();
            std::cerr << "corvane-client: " << describe(error) << "; connecting again in "
                      << delay.count() / 1000 << '.' << delay.count() % 1000 / 100 << " s"
                      << std::endl;
            if (interruption.waitFor(delay))
                return;
        }
    }
}

// A termination request of our own only releases the watching thread.
void connect(const Arguments& arguments)
{
    using vardune::service::TerminateHandler;
    if (arguments.reconnect) {
        // Trusted certificates that cannot be loaded would fail every attempt alike.
        vardune::client::makeTlsClientContext(arguments.options.caFile, arguments.options.caPath);
    }
    Interruption interruption;
    std::jthread watcher([&interruption] {
        TerminateHandler::wait();
        interruption.interrupt();
    });
    try {
        serveUntilInterrupted(arguments, interruption);
    } catch (...) {
        TerminateHandler::terminate();
        throw;
    }
    TerminateHandler::terminate();
}

void info(const Arguments& arguments)
{
    Client client(arguments.options);
    const auto names = client.serverInfo();
    std::string listing;
    if (arguments.json) {
        listing = "[";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i != 0)
                listing += ',';
            listing += vardune::text::jsonString(names[i]);
        }
        listing += "]\n";
    } else {
        // Names are chosen by other clients, and a server that does not check them may
        // pass on any bytes: none of them may drive the terminal.
        for (const auto& name : names)
            listing += vardune::text::escapeControlCharacters(name) + '\n';
    }
    writeOutput(listing);
}

int clientMain(int argc, char** argv)
{
    // Before any other thread starts, so that every thread leaves the signals to it.
    const vardune::service::TerminateHandler terminateHandler;

    Arguments arguments;
    try {
        arguments = parseArguments(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << "corvane-client: " << error.message << "\n"
                  << "Try 'corvane-client --help' for more information.\n";
        return 2;
    }
    try {
        if (arguments.help)
            writeOutput(usage);
        else if (arguments.version)
            writeOutput(versionText);
        else if (arguments.command == "info")
            info(arguments);
        else
            connect(arguments);
    } catch (const OutputError& error) {
        std::cerr << "corvane-client: " << error.message << '\n';
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "corvane-client: " << describe(error) << '\n';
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
