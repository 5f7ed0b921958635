/*
 * Fetches the connection list with a hand-written HTTP/1.0 request over a blocking socket and
 * reads until the server closes. The answer is not parsed as JSON; names are counted by searching
 * its text. A failure on the way returns the result before any of its fields is filled in.
 */
#include "bench/loadgen/nats_monitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace vardune::bench {

namespace {

// Counts matches that do not overlap, as each search resumes behind the last match: "aa" is found
// twice in "aaaa".
std::size_t count(std::string_view text, std::string_view needle)
{
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++found;
    }
    return found;
}

} // namespace

ServerInfoResult listConnections(const std::string& host, std::uint16_t port, std::size_t limit)
{
    ServerInfoResult result;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        return result;
    }
    // Started before the socket is made, so the round trip includes connecting.
    const auto start = Clock::now();
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return result;
    }
    // Bounds each recv(), not the whole answer: a server that keeps sending may take longer, one
    // that is silent for 60 seconds ends the call.
    const timeval timeout {60, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return result;
    }
    // HTTP/1.0 without keep-alive has the server close after the body, and the read loop relies on
    // that close to find the end.
    const std::string request
        = "GET /connz?limit=" + std::to_string(limit) + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL)
        != static_cast<ssize_t>(request.size())) {
        return result;
    }
    std::string answer;
    std::array<char, 65536> buffer {};
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (got > 0) {
            answer.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            // An orderly close is the one way out of the loop that counts as a complete answer; an
            // interrupted call is repeated, and another error gives up.
            break;
        } else if (errno != EINTR) {
            return result;
        }
    }
    result.roundTrip = Clock::now() - start;
    result.ok = answer.starts_with("HTTP/1.") && answer.find(" 200 ") != std::string::npos;
    // Covers JSON written with and without a space after the colon. One place can match only one
    // of the two, so nothing counts twice, and the leading quote keeps keys such as "server_name"
    // out.
    result.names = count(answer, "\"name\": \"") + count(answer, "\"name\":\"");
    return result;
}

} // namespace vardune::bench
