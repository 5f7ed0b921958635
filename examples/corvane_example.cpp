// Connects to a server, prints its information, and serves the connection for a few seconds.
//   corvane-example HOST PORT CA_FILE [SECONDS]
#include <corvane/client.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: corvane-example HOST PORT CA_FILE [SECONDS]\n";
        return 2;
    }
    corvane::ClientOptions options;
    options.host = argv[1];
    options.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    options.caFile = argv[3];
    options.clientName = "corvane-example";
    const std::chrono::seconds serving(argc == 5 ? std::stoi(argv[4]) : 3);

    try {
        corvane::Client client(options);
        std::cout << "client library " << corvane::libraryVersion() << ", connected as "
                  << client.clientUuid() << '\n';
        const auto names = client.serverInfo();
        std::cout << names.size() << " client(s) connected:\n";
        for (const auto& name : names)
            std::cout << "  " << name << '\n';
        std::cout << "serving for " << serving.count() << " s" << std::endl;

        // serve() runs on this thread until another one calls stop().
        std::jthread timer([&client, serving](std::stop_token token) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            wake.wait_for(lock, token, serving, [] { return false; });
            client.stop();
        });
        client.serve();
        std::cout << "done" << std::endl;
    } catch (const corvane::CertificateError& error) {
        std::cerr << "the server's certificate was not accepted: " << error.what() << '\n';
        return 1;
    } catch (const corvane::Error& error) {
        std::cerr << "connection failed: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
