#pragma once

#include <cstdint>
#include <utility>

namespace vardune::windows {

// Single owner of a kernel object handle (event, mutex, file), closed with CloseHandle.
// Empty is null; INVALID_HANDLE_VALUE, which some calls return for failure, is taken as
// empty too. Declared without <windows.h>: HANDLE is a void pointer.
class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(void* handle) noexcept;
    Handle(Handle&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr))
    {
    }
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.handle_, nullptr));
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    void* get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    void* release() noexcept { return std::exchange(handle_, nullptr); }
    void reset(void* handle = nullptr) noexcept;

private:
    void* handle_ = nullptr;
};

// Single owner of a Winsock socket, closed with closesocket. Empty is INVALID_SOCKET.
class SocketHandle {
public:
    static constexpr std::uintptr_t invalid = ~std::uintptr_t {0}; // INVALID_SOCKET

    SocketHandle() noexcept = default;
    explicit SocketHandle(std::uintptr_t socket) noexcept
        : socket_(socket)
    {
    }
    SocketHandle(SocketHandle&& other) noexcept
        : socket_(std::exchange(other.socket_, invalid))
    {
    }
    SocketHandle& operator=(SocketHandle&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.socket_, invalid));
        }
        return *this;
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    ~SocketHandle() { reset(); }

    std::uintptr_t get() const noexcept { return socket_; }
    explicit operator bool() const noexcept { return socket_ != invalid; }
    std::uintptr_t release() noexcept { return std::exchange(socket_, invalid); }
    void reset(std::uintptr_t socket = invalid) noexcept;

private:
    std::uintptr_t socket_ = invalid;
};

} // namespace vardune::windows
