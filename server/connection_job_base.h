#pragma once

namespace vardune::server {

class Proxy;

// Work for one connection's thread, handed over with its ownership. Every job handed to an
// open queue is either run once or abandoned once.
class ConnectionJobBase {
public:
    ConnectionJobBase() = default;
    ConnectionJobBase(const ConnectionJobBase&) = delete;
    ConnectionJobBase& operator=(const ConnectionJobBase&) = delete;
    virtual ~ConnectionJobBase() = default;

    // Runs on the thread of the proxy, which may use its message dispatcher. An exception
    // ends that connection.
    virtual void run(Proxy& proxy) = 0;

    // Called instead of run when the proxy no longer takes jobs (its connection ended or
    // is ending); the job is destroyed right after.
    virtual void abandon(Proxy& proxy) = 0;
};

} // namespace vardune::server
