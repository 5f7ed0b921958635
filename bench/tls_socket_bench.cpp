// Throughput of the TLS socket and the cost of one server handshake, over loopback.
//   build/bench/tls_socket_bench

#include "net/tls_socket.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_client.h"

#include <benchmark/benchmark.h>

#include <future>
#include <string>

namespace vardune {
namespace {

using namespace std::chrono_literals;

// Members are initialised in this order, and the context is made from the two above it, so it has
// to stay last.
struct Server {
    test::TestChain chain = test::makeTestChain();
    test::TempDir directory;
    ssl::SslContextPtr context = test::makeTestServerContext(chain, directory);
};

// Made on the first call and then shared by both benchmarks, so the certificates are not created
// anew per iteration.
const Server& server()
{
    static const Server made;
    return made;
}

void serverHandshake(benchmark::State& state)
{
    for (auto _ : state) {
        test::LoopbackPair pair = test::makeLoopbackPair();
        net::TlsSocket socket(
            net::EventSocket(std::move(pair.server)), server().context.get(), chrono::now);
        test::TestTlsClient client(std::move(pair.client));
        auto done = std::async(std::launch::async, [&] { client.handshake(); });
        io::StopSource stop;
        socket.accept(stop, 10s);
        done.get();
    }
}
BENCHMARK(serverHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// Second argument 1: the server's send buffer capped as accepted connections have it.
void serverWrite(benchmark::State& state)
{
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    const bool capped = state.range(1) != 0;
    constexpr std::size_t total = 64 << 20;
    const std::string data(chunk, 'x');
    for (auto _ : state) {
        test::LoopbackPair pair = test::makeLoopbackPair();
        if (capped) {
            network::capSendBuffer(pair.server);
        }
        net::TlsSocket socket(
            net::EventSocket(std::move(pair.server)), server().context.get(), chrono::now);
        test::TestTlsClient client(std::move(pair.client));
        auto reader = std::async(std::launch::async, [&] {
            client.handshake();
            client.read(total);
        });
        io::StopSource stop;
        socket.accept(stop, 10s);
        std::size_t sent = 0;
        while (sent < total) {
            const std::size_t count = socket.write(
                std::as_bytes(std::span(data.data(), std::min(chunk, total - sent))));
            sent += count;
            if (count == 0) {
                socket.wait(net::IoEvent::Write, stop, 10s);
            }
        }
        reader.get();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total));
}
BENCHMARK(serverWrite)
    ->Args({256, 0})
    ->Args({16 << 10, 0})
    ->Args({1 << 20, 0})
    ->Args({16 << 10, 1})
    ->Args({1 << 20, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace vardune

BENCHMARK_MAIN();
