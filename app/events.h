#pragma once

#include "utils/codec/uuid.h"
#include "utils/system/event_log.h"
#include "utils/system/service_runner.h"

#include <cstdint>
#include <string_view>

namespace vardune::app {

// The service's identity towards the service manager and the journal.
inline constexpr std::string_view serviceName = "CorvaneServer";

// The service as the installers register it, which a console server asks the service manager
// about before it starts: the Windows service of that name, the package's systemd unit.
#ifdef _WIN32
inline constexpr std::string_view installedService = serviceName;
#else
inline constexpr std::string_view installedService = "corvane-server.service";
#endif

// Fixed for the program: journal message ids are derived from it, so it must never change.
inline constexpr core::Uuid eventProviderId {core::Uuid::Bytes {0x6b, 0x1e, 0x52, 0xc4, 0x93, 0x0d,
    0x4f, 0x7a, 0xb8, 0x21, 0x5e, 0x3c, 0x0a, 0x97, 0xd4, 0x60}};

inline constexpr service::ServiceOptions serviceOptions {
    .startTimeout = 0, .stopTimeout = 100000000};

namespace detail {
inline constexpr std::uint8_t critical = 1;
inline constexpr std::uint8_t error = 2;
inline constexpr std::uint8_t warning = 3;
inline constexpr std::uint8_t information = 4;

// The program's events differ only in id, level and keyword.
constexpr service::EventDescriptor programEvent(
    std::uint16_t id, std::uint8_t level, std::uint64_t keyword)
{
    return {.id = id,
        .version = 0,
        .channel = 16,
        .level = level,
        .opcode = 0,
        .task = 0,
        .keyword = keyword};
}
} // namespace detail

// The program's four events.
inline constexpr service::EventDescriptor infoEvent
    = detail::programEvent(1, detail::information, 0x8000000000000001);
inline constexpr service::EventDescriptor shutdownEvent
    = detail::programEvent(2, detail::information, 0x8000000000000002);
inline constexpr service::EventDescriptor fatalErrorEvent
    = detail::programEvent(3, detail::critical, 0x8000000000000002);
inline constexpr service::EventDescriptor commandLineErrorEvent
    = detail::programEvent(4, detail::critical, 0x8000000000000003);

// A connection the acceptor could not take (descriptors or memory ran out, say); the
// server goes on. Not one of the four events of the design: none of them is a warning.
inline constexpr service::EventDescriptor connectionErrorEvent
    = detail::programEvent(5, detail::warning, 0x8000000000000004);

// A reload of the configuration and the certificate (on request or for renewed files),
// and the certificate's validity.
inline constexpr service::EventDescriptor reloadedEvent
    = detail::programEvent(6, detail::information, 0x8000000000000005);
inline constexpr service::EventDescriptor reloadFailedEvent
    = detail::programEvent(7, detail::error, 0x8000000000000005);
inline constexpr service::EventDescriptor portNotChangedEvent
    = detail::programEvent(8, detail::warning, 0x8000000000000005);
inline constexpr service::EventDescriptor certificateExpiresSoonEvent
    = detail::programEvent(9, detail::warning, 0x8000000000000005);
inline constexpr service::EventDescriptor certificateNotValidEvent
    = detail::programEvent(10, detail::error, 0x8000000000000005);

// Once a minute, when anything happened in it: the connections' comings and goings.
inline constexpr service::EventDescriptor activitySummaryEvent
    = detail::programEvent(11, detail::information, 0x8000000000000006);

// At the start and after each reload: what the server runs with.
inline constexpr service::EventDescriptor runningWithEvent
    = detail::programEvent(12, detail::information, 0x8000000000000005);

// The opt-in connection log: a line per ended connection, and how many lines its rate
// limit held back.
inline constexpr service::EventDescriptor connectionEndedEvent
    = detail::programEvent(13, detail::information, 0x8000000000000007);
inline constexpr service::EventDescriptor connectionLogSuppressedEvent
    = detail::programEvent(14, detail::warning, 0x8000000000000007);

} // namespace vardune::app
