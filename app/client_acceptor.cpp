#include "app/client_acceptor.h"

#include "app/application.h"
#include "app/events.h"
#include "utils/base/errors.h"
#include "utils/base/format.h"
#include "utils/system/console.h"
#include "utils/system/event_log.h"
#include "utils/system/service_runner.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace vardune::app {
namespace {

using namespace std::chrono_literals;

// Long enough that a full descriptor table does not make the loop spin, short enough
// that accepting resumes soon after descriptors are free again.
constexpr auto exhaustedPause = 100ms;

void report(const std::string& text)
{
    service::writeConsoleLine(stderr, text);
    service::log(connectionErrorEvent, text);
}

} // namespace

std::string joinAddresses(const std::vector<std::string>& addresses)
{
    std::string joined;
    for (const std::string& address : addresses) {
        joined += (joined.empty() ? "" : ", ") + address;
    }
    return joined;
}

ClientAcceptor::ClientAcceptor()
    : ClientAcceptor([](net::EventSocket connection) {
        Application::instance().addProxy(std::move(connection));
    })
{
}

ClientAcceptor::ClientAcceptor(ConnectionHandler handler)
    : handler_(std::move(handler))
{
}

ClientAcceptor::~ClientAcceptor()
{
    requestStop();
    join();
}

void ClientAcceptor::run(std::stop_token stopToken)
{
    socketServer_.setStopSource(stopSource_);
    // The longest backlog the system allows: a storm of reconnecting clients then waits in
    // it instead of in the SYN retransmissions of the connections it turned away.
    const int backlog = network::Socket::maxBacklog();
    if (addresses_.empty()) {
        socketServer_.listenInternal(
            network::Socket::listeningSocketInternal(1, port_, 2, 6, backlog, true));
    }
    for (const std::string& address : addresses_) {
        // Port 0: every address gets the port the kernel chose for the first.
        const std::uint16_t port = &address == &addresses_.front() ? port_ : socketServer_.port();
        for (network::Socket& socket : network::listenOn(address, port, backlog)) {
            socketServer_.listenInternal(std::move(socket));
        }
    }

    std::string listening
        = vformat("Listening for incoming connections on port {}.", socketServer_.port());
    if (!addresses_.empty()) {
        listening += " Addresses: " + joinAddresses(addresses_) + ".";
    }
    service::writeConsoleLine(stdout, listening);
    service::log(infoEvent, listening);
    service::notifyReady();

    // One line per run of errors, so that a flood does not flood the log as well.
    bool reported = false;
    auto fail = [&](const std::string& text, bool exhausted) {
        if (!reported) {
            report(text);
            reported = true;
        }
        if (exhausted) {
            pause();
        }
    };

    while (!stopToken.stop_requested()) {
        network::Socket socket;
        try {
            socket = socketServer_.accept().socket();
        } catch (const StopRequested&) {
            return;
        } catch (const std::system_error& error) {
            if (!network::isTransientAcceptError(error.code())) {
                throw;
            }
            fail(vformat("Could not accept a connection: {}", error.code().message()),
                network::isResourceExhaustion(error.code()));
            continue;
        }
        try {
            net::EventSocket connection(std::move(socket));
            if (stopToken.stop_requested()) {
                return; // closed without a proxy
            }
            handler_(std::move(connection));
            reported = false;
        } catch (const std::system_error& error) {
            fail(vformat("Could not take over a connection: {}", error.what()),
                network::isResourceExhaustion(error.code()));
        } catch (const std::bad_alloc&) {
            fail("Could not take over a connection: out of memory", true);
        }
    }
}

void ClientAcceptor::pause()
{
    stopSource_.waitFor(exhaustedPause);
}

void ClientAcceptor::wakeUp()
{
    stopSource_.requestStop();
}

} // namespace vardune::app
