/*
 * Drives many simulated clients from one thread, taking each through connect, TLS and a protocol
 * handshake and then keeping it open, or closing it at once for churn. run waits on epoll and
 * passes ready connections to drive, which moves them through their phases and turns exceptions
 * into fail. After each batch it runs posted work, scans for heartbeats and timeouts, and lets
 * topUp open connections until the targets are met. Connections end in close, which keeps the
 * per-role counts and slots right but leaves the shared counters to its callers. Closed objects
 * stay allocated until the end of the pass, because events and callers may still refer to them.
 */
#include "bench/loadgen/event_loop.h"

#include <openssl/err.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace vardune::bench {

namespace {

// Measured from open, so it covers TCP connect, greeting, TLS and the protocol handshake together.
constexpr auto attemptTimeout = std::chrono::seconds(15);
constexpr auto heartbeatScanInterval = std::chrono::seconds(1);
constexpr int epollBatch = 256;

// Takes the oldest queued error as the reason and discards the rest, so that nothing stale is left
// for a later SSL_get_error on this thread.
std::string openSslReason()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown TLS error";
    }
    std::array<char, 256> text {};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

// Reads errno, so it must be called straight after the failing call.
std::system_error systemError(const char* what)
{
    return std::system_error(errno, std::system_category(), what);
}

} // namespace

SslCtxPtr makeClientContext()
{
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1
        || SSL_CTX_set1_groups_list(context.get(), "P-521") != 1) {
        throw std::runtime_error("cannot set up the TLS client context: " + openSslReason());
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    // Idle connections by the ten thousand: give the record buffers back between messages.
    SSL_CTX_set_mode(context.get(),
        SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER
            | SSL_MODE_RELEASE_BUFFERS);
    return context;
}

EventLoop::EventLoop(const LoopSettings& settings, SSL_CTX* context, unsigned index)
    : settings_(settings)
    , context_(context)
    , index_(index)
    , epoll_(epoll_create1(EPOLL_CLOEXEC))
    , wakeUp_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    , random_(std::random_device {}() ^ (std::uint64_t {index} << 32))
{
    if (!epoll_ || !wakeUp_) {
        throw systemError("cannot create the event loop");
    }
    epoll_event event {};
    event.events = EPOLLIN;
    // A null pointer marks the wake-up event; events for clients carry their Connection address.
    event.data.ptr = nullptr;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeUp_.get(), &event) != 0) {
        throw systemError("cannot watch the wake-up event");
    }
}

EventLoop::~EventLoop() = default;

// The work is queued before the eventfd is written, so a loop woken by the write finds it. The
// result can be ignored: a write refused because the counter is full means the descriptor is
// already readable.
void EventLoop::post(std::function<void(EventLoop&)> work)
{
    {
        std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeUp_.get(), &one, sizeof one);
}

std::map<std::string, std::uint64_t> EventLoop::errors() const
{
    std::lock_guard lock(errorsMutex_);
    return errors_;
}

void EventLoop::noteError(const std::string& why)
{
    std::lock_guard lock(errorsMutex_);
    ++errors_[why];
}

void EventLoop::run(std::stop_token stop)
{
    std::array<epoll_event, epollBatch> events {};
    while (!stop.stop_requested()) {
        // The 250 ms limit lets an idle loop notice a stop request and reach the periodic work
        // below. After EINTR the count is -1, so the event loop is skipped and the pass goes on as
        // usual.
        const int count = epoll_wait(epoll_.get(), events.data(), epollBatch, 250);
        if (count < 0 && errno != EINTR) {
            throw systemError("epoll_wait failed");
        }
        for (int i = 0; i < count; ++i) {
            auto* connection
                = static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
            if (connection == nullptr) {
                std::uint64_t value = 0;
                // One read resets the eventfd counter, however many posts added to it. This
                // descriptor is level-triggered, so without the read epoll_wait would return at
                // once each time. Reading before runPosted means a post that arrives later signals
                // again.
                [[maybe_unused]] auto read = ::read(wakeUp_.get(), &value, sizeof value);
                continue;
            }
            // A connection closed earlier in this batch is still allocated, but has no socket.
            if (connection->fd) {
                drive(*connection);
            }
        }
        runPosted();
        // The time starts at the clock's epoch, so the first pass already scans.
        if (Clock::now() >= nextHeartbeatScan_) {
            sendHeartbeats();
            nextHeartbeatScan_ = Clock::now() + heartbeatScanInterval;
        }
        topUp();
        // Must come after everything in the pass that can close a connection: callers such as
        // drive still test connection.fd after a handler has closed it.
        closed_.clear();
    }
    closeAll();
    closed_.clear();
}

void EventLoop::runPosted()
{
    std::vector<std::function<void(EventLoop&)>> work;
    {
        std::lock_guard lock(postedMutex_);
        // Swapping the queue out keeps the lock short and lets a work item call post without
        // deadlock; what it posts runs in a later pass.
        work.swap(posted_);
    }
    for (auto& item : work) {
        item(*this);
    }
}

void EventLoop::topUp()
{
    // Two limits apply: the total of held connections and the attempts still in flight. With a
    // target of 1000 and maxInflight of 64, the first pass starts 64 attempts, and later passes
    // start more as those get established or fail.
    while (holdOpen_ < holdTarget_ && holdInflight_ < settings_.maxInflight) {
        ClientUuid uuid {};
        for (std::size_t i = 0; i < uuid.size(); i += 8) {
            const std::uint64_t bits = random_();
            std::memcpy(uuid.data() + i, &bits, 8);
        }
        // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xAB in
        // byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
        uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
        uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
        std::string name = "bench-" + std::to_string(index_) + "-" + std::to_string(opened_);
        // Names are only lengthened, never cut, so the unique number stays whole. With nameLength
        // 20, "bench-0-7" has 9 characters and gets 11 of padding.
        if (name.size() < settings_.nameLength) {
            name.resize(settings_.nameLength, 'x');
        }
        open(Role::Hold, name, uuid);
    }
    // A finished churn cycle lowers churnOpen_ in close, so this loop starts its replacement in
    // the same pass.
    while (churnOpen_ < churnConcurrency_) {
        open(Role::Churn, "churn-" + std::to_string(index_) + "-" + std::to_string(opened_),
            ClientUuid {});
    }
}

// The connection is listed and counted before the first system call, so that each error path can
// simply call fail, which undoes those counts and frees the slot.
void EventLoop::open(Role role, const std::string& name, const ClientUuid& uuid)
{
    auto owned = std::make_unique<Connection>();
    Connection& connection = *owned;
    connection.role = role;
    connection.name = name;
    connection.uuid = uuid;
    // Churn clients get their random identity here and ignore the uuid argument; the other roles
    // use the one passed in, which lets reconnect repeat an identity.
    if (role == Role::Churn) {
        const std::uint64_t bits[2] = {random_(), random_()};
        std::memcpy(connection.uuid.data(), bits, sizeof bits);
    }
    connection.started = Clock::now();
    connection.slot = connections_.size();
    connections_.push_back(std::move(owned));
    ++opened_;
    counters_.inflight.fetch_add(1, std::memory_order_relaxed);
    if (role == Role::Hold) {
        ++holdOpen_;
        ++holdInflight_;
    } else if (role == Role::Churn) {
        ++churnOpen_;
    }

    connection.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!connection.fd) {
        fail(connection, std::string("socket: ") + std::strerror(errno));
        return;
    }
    const int one = 1;
    setsockopt(connection.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!settings_.sources.empty()) {
        // The port is picked at connect time, per destination, so each source address offers
        // the whole ephemeral range.
        setsockopt(connection.fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in source {};
        source.sin_family = AF_INET;
        // opened_ has already been raised for this connection, so with three sources the first
        // connection uses index 1, then 2, then 0.
        source.sin_addr = settings_.sources[opened_ % settings_.sources.size()];
        if (bind(connection.fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source)
            != 0) {
            fail(connection, std::string("bind: ") + std::strerror(errno));
            return;
        }
    }
    const int connected = ::connect(connection.fd.get(),
        reinterpret_cast<const sockaddr*>(&settings_.server), sizeof settings_.server);
    // EINPROGRESS is the usual answer of a non-blocking connect; drive picks up the outcome later
    // through SO_ERROR.
    if (connected != 0 && errno != EINPROGRESS) {
        fail(connection, std::string("connect: ") + std::strerror(errno));
        return;
    }
    if (settings_.protocol != Protocol::Tcp) {
        connection.ssl.reset(SSL_new(context_));
        // SSL_set_fd does not take ownership of the socket, which stays with connection.fd.
        if (!connection.ssl || SSL_set_fd(connection.ssl.get(), connection.fd.get()) != 1) {
            fail(connection, "SSL_new: " + openSslReason());
            return;
        }
        SSL_set_connect_state(connection.ssl.get());
    }
    epoll_event event {};
    // Both directions are watched from the start and edge-triggered, so the set is never modified
    // later. In return, reads and writes must go on until they would block, or no further event
    // may come.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &connection;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection.fd.get(), &event) != 0) {
        fail(connection, std::string("epoll_ctl: ") + std::strerror(errno));
        return;
    }
    // The connect finished at once, so the first step is taken here without waiting for epoll.
    if (connected == 0) {
        drive(connection);
    }
}

// Advances one connection as far as it can go now. The phase checks fall through in order, so a
// single event may carry it through several phases. A step that has to wait returns, and the next
// event resumes at the stored phase. After a step that may have closed the connection, fd is
// tested before going on.
void EventLoop::drive(Connection& connection)
{
    try {
        if (connection.phase == Phase::Connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(connection.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == EINPROGRESS || error == EALREADY) {
                return;
            }
            if (error != 0) {
                throw std::runtime_error(std::string("connect: ") + std::strerror(error));
            }
            if (settings_.protocol == Protocol::Tcp) {
                onEstablished(connection);
                if (!connection.fd) {
                    return;
                }
            } else {
                connection.phase
                    = settings_.protocol == Protocol::Nats ? Phase::Greeting : Phase::Tls;
            }
        }
        if (settings_.protocol == Protocol::Tcp) {
            // A plain TCP connection is established by now, so a close by the peer counts as
            // dropped and leaves live.
            if (!readPlain(connection)) {
                counters_.dropped.fetch_add(1, std::memory_order_relaxed);
                counters_.live.fetch_sub(1, std::memory_order_relaxed);
                close(connection);
            }
            return;
        }
        if (connection.phase == Phase::Greeting) {
            // Plain reads cannot swallow TLS records here, because in TLS the client speaks first
            // and the handshake has not started.
            if (!readPlain(connection)) {
                throw std::runtime_error("closed by the peer before its greeting");
            }
            const auto line = connection.natsLines.next();
            // An incomplete line stays in natsLines, and the next event continues it.
            if (!line) {
                return;
            }
            if (!line->starts_with("INFO ")) {
                throw WireError("the greeting is not an INFO line");
            }
            connection.phase = Phase::Tls;
        }
        if (connection.phase == Phase::Tls) {
            // SSL_get_error looks at the thread's error queue and checkSsl at errno, so both are
            // cleared before the call to keep leftovers of another connection from being blamed on
            // this one.
            ERR_clear_error();
            errno = 0;
            const int result = SSL_do_handshake(connection.ssl.get());
            if (result != 1) {
                if (!checkSsl(connection, result, "TLS handshake")) {
                    throw std::runtime_error("closed by the peer during the TLS handshake");
                }
                return;
            }
            onTlsDone(connection);
            if (!connection.fd) {
                return;
            }
        }
        // Output that did not fit earlier goes first, since this event may mean the socket is
        // writable again.
        flush(connection);
        if (!readAll(connection)) {
            // Losing an established connection counts as dropped, without an error text. Before
            // that point it is a failed attempt, so it is thrown and reaches fail with a reason.
            const bool wasEstablished = connection.phase == Phase::Established;
            if (wasEstablished) {
                counters_.dropped.fetch_add(1, std::memory_order_relaxed);
                counters_.live.fetch_sub(1, std::memory_order_relaxed);
                close(connection);
                return;
            }
            throw std::runtime_error("closed by the peer during the protocol handshake");
        }
        if (connection.fd) {
            flush(connection);
        }
    } catch (const std::exception& error) {
        fail(connection, error.what());
    }
}

// Sends the protocol's opening message and leaves the connection in Handshake until the answer
// arrives. With TlsOnly there is nothing to wait for, so it becomes established here and, for
// churn, is closed before this returns.
void EventLoop::onTlsDone(Connection& connection)
{
    connection.phase = Phase::Handshake;
    switch (settings_.protocol) {
    case Protocol::TlsOnly:
    case Protocol::Tcp:
        onEstablished(connection);
        return;
    case Protocol::Nats:
        send(connection, nats::connectLines(connection.name));
        return;
    case Protocol::Mqtt:
        send(connection, mqtt::connectPacket(connection.name, 300));
        return;
    case Protocol::Corvane:
        // The id is kept so that handleFrame can match the response. The handshake takes id 0, and
        // the first server-information request then takes 1.
        connection.handshakeId = connection.nextRequestId++;
        send(connection,
            handshakeRequestFrame(connection.handshakeId, connection.name, connection.uuid));
        return;
    }
}

void EventLoop::onEstablished(Connection& connection)
{
    // Set before anything else, because close reads the phase: it then sends a TLS close
    // notification and does not lower holdInflight_ a second time.
    connection.phase = Phase::Established;
    counters_.inflight.fetch_sub(1, std::memory_order_relaxed);
    counters_.established.fetch_add(1, std::memory_order_relaxed);
    switch (connection.role) {
    case Role::Churn:
        counters_.churned.fetch_add(1, std::memory_order_relaxed);
        // Returns without touching live, so churn connections never appear there.
        close(connection);
        return;
    case Role::Hold:
        --holdInflight_;
        break;
    // Reconnected clients are live but not part of holdOpen_, so they do not take places from the
    // held target.
    case Role::Reconnect:
        counters_.stormDone.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    counters_.live.fetch_add(1, std::memory_order_relaxed);
}

// Reads until OpenSSL would block, as edge triggering requires. True means the connection may go
// on or was closed by a handler; false means the peer ended it. With TlsOnly the bytes are read
// and dropped.
bool EventLoop::readAll(Connection& connection)
{
    std::array<char, 16384> buffer {};
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_read(connection.ssl.get(), buffer.data(), buffer.size());
        if (result <= 0) {
            return checkSsl(connection, result, "TLS read");
        }
        const auto size = static_cast<std::size_t>(result);
        if (settings_.protocol == Protocol::Mqtt) {
            connection.mqttPackets.append(buffer.data(), size);
            while (auto packet = connection.mqttPackets.next()) {
                handleMqtt(connection, *packet);
            }
        } else if (settings_.protocol == Protocol::Nats) {
            connection.natsLines.append(buffer.data(), size);
            while (auto line = connection.natsLines.next()) {
                handleNats(connection, *line);
                if (!connection.fd) {
                    return true;
                }
            }
        } else if (settings_.protocol == Protocol::Corvane) {
            connection.frames.append(buffer.data(), size);
            while (auto payload = connection.frames.next()) {
                handleFrame(connection, *payload);
                // The handshake response closes a churn connection, and its SSL object is gone by
                // then. Returning true keeps drive from counting this as a close by the peer.
                if (!connection.fd) {
                    return true;
                }
            }
        }
    }
}

void EventLoop::handleFrame(Connection& connection, std::string_view payload)
{
    const MessageHeader header = decodeMessageHeader(payload);
    if (connection.phase == Phase::Handshake) {
        // All three must match. A response without an id is refused too, since an empty optional
        // never equals a number.
        if (header.type != responseType || header.command != handshakeCommand
            || header.id != connection.handshakeId) {
            throw WireError("the first message is not the handshake response");
        }
        onEstablished(connection);
        return;
    }
    // A ping without an id cannot be answered, so it falls through to the error below.
    if (header.type == requestType && header.command == pingCommand && header.id) {
        send(connection, pingResponseFrame(*header.id));
        counters_.pingsAnswered.fetch_add(1, std::memory_order_relaxed);
    } else if (header.type == notificationType && header.command == heartbeatCommand) {
        counters_.heartbeatsReceived.fetch_add(1, std::memory_order_relaxed);
    } else if (header.type == responseType && header.command == serverInfoCommand && header.id
        && header.id == connection.serverInfoId) {
        ServerInfoResult result;
        result.ok = true;
        result.roundTrip = Clock::now() - connection.serverInfoSent;
        result.names = countServerInfoNames(header.body);
        // The id is cleared and the callback moved out before it runs, so the callback may start a
        // new request on this same connection. A second response with the old id is then an
        // unexpected message.
        connection.serverInfoId.reset();
        auto done = std::move(connection.serverInfoDone);
        done(result);
    } else {
        throw WireError("unexpected message: command " + std::to_string(header.command) + ", type "
            + std::to_string(header.type));
    }
}

void EventLoop::handleMqtt(Connection& connection, const mqtt::Packet& packet)
{
    if (connection.phase == Phase::Handshake) {
        // A CONNACK body has two bytes, the second being the return code: {0, 0} is accepted, {0,
        // 5} is refused. The size is tested before the index is used.
        if (packet.type != mqtt::connAckType || packet.body.size() != 2 || packet.body[1] != 0) {
            throw WireError("the broker refused the connection");
        }
        onEstablished(connection);
    } else if (packet.type == mqtt::pingResponseType) {
        counters_.heartbeatsReceived.fetch_add(1, std::memory_order_relaxed);
    } else {
        throw WireError("unexpected packet from the broker: type " + std::to_string(packet.type));
    }
}

bool EventLoop::readPlain(Connection& connection)
{
    std::array<char, 4096> buffer {};
    for (;;) {
        const ssize_t result = ::recv(connection.fd.get(), buffer.data(), buffer.size(), 0);
        if (result > 0) {
            connection.natsLines.append(buffer.data(), static_cast<std::size_t>(result));
        } else if (result == 0 || errno == ECONNRESET) {
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        } else if (errno != EINTR) {
            throw systemError("recv");
        }
    }
}

void EventLoop::handleNats(Connection& connection, std::string_view line)
{
    // Later INFO lines (the server telling of changes in its cluster) and acknowledgements
    // carry nothing the generator needs.
    if (line.starts_with("INFO ") || line == "+OK") {
        return;
    }
    if (line.starts_with("-ERR")) {
        throw WireError("the server refused: " + std::string(line));
    }
    if (line == "PONG") {
        // The first PONG completes the handshake; later ones answer the keep-alive pings from
        // sendHeartbeats.
        if (connection.phase == Phase::Handshake) {
            onEstablished(connection);
        } else {
            counters_.heartbeatsReceived.fetch_add(1, std::memory_order_relaxed);
        }
    } else if (line == "PING") {
        send(connection, nats::pongLine);
        counters_.pingsAnswered.fetch_add(1, std::memory_order_relaxed);
    } else {
        // The text becomes a key in errors_, so it is cut to 40 characters to keep the keys short.
        throw WireError("unexpected line from the server: " + std::string(line.substr(0, 40)));
    }
}

// Appends behind anything still queued, so messages keep their order. lastSent moves even if the
// bytes only get queued, which puts off the next heartbeat.
void EventLoop::send(Connection& connection, std::string_view bytes)
{
    connection.out.append(bytes);
    connection.lastSent = Clock::now();
    flush(connection);
}

void EventLoop::flush(Connection& connection)
{
    // A write may take only part of the data, and outOffset remembers how far it got: 40000 bytes
    // can go out as 16384, 16384 and 7232. If the socket fills up, the rest waits for a later
    // event. By then send may have moved the string in memory, which the context's moving-buffer
    // mode permits.
    while (connection.outOffset < connection.out.size()) {
        ERR_clear_error();
        errno = 0;
        const int result
            = SSL_write(connection.ssl.get(), connection.out.data() + connection.outOffset,
                static_cast<int>(connection.out.size() - connection.outOffset));
        if (result <= 0) {
            if (!checkSsl(connection, result, "TLS write")) {
                throw std::runtime_error("closed by the peer while writing");
            }
            return;
        }
        connection.outOffset += static_cast<std::size_t>(result);
    }
    connection.out.clear();
    connection.outOffset = 0;
}

// Must directly follow the failing SSL call on the same thread, with the error queue and errno
// cleared before that call.
bool EventLoop::checkSsl(Connection& connection, int result, const char* what)
{
    const int error = SSL_get_error(connection.ssl.get(), result);
    switch (error) {
    // Either wish just means waiting, since epoll watches both directions anyway.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return true;
    case SSL_ERROR_ZERO_RETURN:
        return false;
    case SSL_ERROR_SYSCALL:
        // An errno still at zero means the transport ended without reporting an error, which is
        // treated like a reset: the peer is gone.
        if (errno == 0 || errno == ECONNRESET || errno == EPIPE) {
            ERR_clear_error();
            return false;
        }
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    default:
        throw std::runtime_error(std::string(what) + ": " + openSslReason());
    }
}

void EventLoop::sendHeartbeats()
{
    const auto now = Clock::now();
    // Index loop: a failing send closes the connection, which swaps another into its slot.
    for (std::size_t i = 0; i < connections_.size();) {
        Connection& connection = *connections_[i];
        if (connection.phase != Phase::Established) {
            if (now - connection.started > attemptTimeout) {
                fail(connection, "no answer within the attempt timeout");
                // The index stays put because slot i now holds another connection. With five
                // connections and a failure in slot 1, the one from slot 4 moves to slot 1 and is
                // looked at next.
                continue;
            }
        } else if (settings_.protocol != Protocol::TlsOnly && settings_.protocol != Protocol::Tcp
            && now - connection.lastSent >= settings_.heartbeatInterval) {
            try {
                send(connection,
                    settings_.protocol == Protocol::Mqtt       ? mqtt::pingRequestPacket()
                        : settings_.protocol == Protocol::Nats ? std::string(nats::pingLine)
                                                               : heartbeatFrame());
                counters_.heartbeatsSent.fetch_add(1, std::memory_order_relaxed);
            } catch (const std::exception& error) {
                fail(connection, error.what());
                continue;
            }
        }
        ++i;
    }
}

void EventLoop::reconnect(std::size_t count)
{
    // The identities are copied first because open adds to connections_, which would invalidate
    // the iteration. The held connections stay open beside the new ones. If only 300 are
    // established, a count of 500 opens 300.
    std::vector<std::pair<std::string, ClientUuid>> identities;
    for (const auto& connection : connections_) {
        if (identities.size() == count) {
            break;
        }
        if (connection->role == Role::Hold && connection->phase == Phase::Established) {
            identities.emplace_back(connection->name, connection->uuid);
        }
    }
    for (const auto& [name, uuid] : identities) {
        open(Role::Reconnect, name, uuid);
    }
}

// Picks the first established held connection with no request pending. If there is none, done runs
// at once with ok false; otherwise it runs on the answer, or with ok false when the connection
// closes.
void EventLoop::requestServerInfo(std::function<void(const ServerInfoResult&)> done)
{
    for (const auto& connection : connections_) {
        if (connection->role == Role::Hold && connection->phase == Phase::Established
            && !connection->serverInfoId) {
            connection->serverInfoId = connection->nextRequestId++;
            connection->serverInfoDone = std::move(done);
            connection->serverInfoSent = Clock::now();
            // Refers to the object itself, as the loop variable names a vector element that close
            // moves from. The object outlives fail because it is parked in closed_.
            Connection& chosen = *connection;
            try {
                send(chosen, serverInfoRequestFrame(*chosen.serverInfoId));
            } catch (const std::exception& error) {
                // Taken out before fail, as close would otherwise call it as well.
                auto failed = std::move(chosen.serverInfoDone);
                fail(chosen, error.what());
                failed(ServerInfoResult {});
            }
            return;
        }
    }
    done(ServerInfoResult {});
}

void EventLoop::closeAll()
{
    // With the targets at zero, topUp opens no replacements.
    holdTarget_ = 0;
    churnConcurrency_ = 0;
    while (!connections_.empty()) {
        Connection& connection = *connections_.back();
        // Connections closed on purpose leave live or inflight but count as neither dropped nor
        // failed. Working from the back means close never has to move another connection.
        if (connection.phase == Phase::Established) {
            counters_.live.fetch_sub(1, std::memory_order_relaxed);
        } else {
            counters_.inflight.fetch_sub(1, std::memory_order_relaxed);
        }
        close(connection);
    }
}

// The phase decides the counters: established connections count as dropped, others as failed
// attempts. This must happen before close, which does not touch these counters.
void EventLoop::fail(Connection& connection, const std::string& why)
{
    if (connection.phase == Phase::Established) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        counters_.live.fetch_sub(1, std::memory_order_relaxed);
    } else {
        counters_.failed.fetch_add(1, std::memory_order_relaxed);
        counters_.inflight.fetch_sub(1, std::memory_order_relaxed);
    }
    noteError(why);
    close(connection);
}

void EventLoop::close(Connection& connection)
{
    // A waiting requester gets a result with ok false instead of no answer. serverInfoId stays
    // set, so a new request made from the callback does not pick this connection.
    if (connection.serverInfoDone) {
        auto done = std::move(connection.serverInfoDone);
        done(ServerInfoResult {});
    }
    if (connection.role == Role::Hold) {
        --holdOpen_;
        if (connection.phase != Phase::Established) {
            --holdInflight_;
        }
    } else if (connection.role == Role::Churn) {
        --churnOpen_;
    }
    if (connection.ssl && connection.phase == Phase::Established) {
        ERR_clear_error();
        SSL_shutdown(connection.ssl.get()); // one try: a close notification if it fits
        ERR_clear_error();
    }
    // The SSL object goes before the socket it was attached to.
    connection.ssl.reset();
    connection.fd.reset(); // also leaves the epoll set
    const std::size_t slot = connection.slot;
    closed_.push_back(std::move(connections_[slot]));
    // Fills the gap with the last connection and updates its slot: closing slot 1 of five moves
    // slot 4 to 1. For the last slot this is skipped, as its pointer has just been moved out and
    // is null.
    if (slot + 1 != connections_.size()) {
        connections_[slot] = std::move(connections_.back());
        connections_[slot]->slot = slot;
    }
    connections_.pop_back();
}

} // namespace vardune::bench
