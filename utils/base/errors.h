#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vardune {

// Marker of every error caused by a peer's malformed data.
class CorruptDataError { };

// Marker of every error that reports a connection closed by the peer.
class ConnectionClosed { };

// An exception of type Base that handlers can also single out as corrupt data.
template <class Base> class WithCorruptDataError : public Base, public CorruptDataError {
public:
    using Base::Base;
};

// An exception of type Base that handlers can also single out as a closed connection.
template <class Base> class WithConnectionClosed : public Base, public ConnectionClosed {
public:
    using Base::Base;
};

// Thrown by a blocking call that ended because its stop source was signalled.
class StopRequested : public std::runtime_error {
public:
    StopRequested()
        : std::runtime_error("stop requested")
    {
    }
};

[[noreturn]] inline void throwCorruptDataError(const std::string& message)
{
    throw WithCorruptDataError<std::runtime_error>(message);
}

} // namespace vardune
