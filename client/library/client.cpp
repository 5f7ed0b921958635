#include "corvane/client.h"

#include "client/client.h"

#include <utility>

namespace corvane {

Error::~Error() = default;
ConnectError::~ConnectError() = default;
TlsError::~TlsError() = default;
CertificateError::~CertificateError() = default;
ServerNameError::~ServerNameError() = default;
ProtocolError::~ProtocolError() = default;
ConnectionClosedError::~ConnectionClosedError() = default;
ServerInfoTooLargeError::~ServerInfoTooLargeError() = default;

const char* libraryVersion() noexcept
{
    return CORVANE_CLIENT_VERSION;
}

// A member, not a base: a class without virtual functions leaves no type information of its
// own for the library to export.
class Client::Connection {
public:
    explicit Connection(const vardune::client::ClientOptions& options)
        : client(options)
    {
    }
    vardune::client::Client client;
};

namespace {

vardune::client::ClientOptions internalOptions(const ClientOptions& options)
{
    vardune::client::ClientOptions internal;
    internal.host = options.host;
    internal.port = options.port;
    internal.caFile = options.caFile;
    internal.caPath = options.caPath;
    internal.serverName = options.serverName;
    internal.clientName = options.clientName;
    if (!options.clientUuid.empty()) {
        const auto uuid = vardune::client::parseUuid(options.clientUuid);
        if (!uuid)
            throw std::invalid_argument("invalid client UUID \"" + options.clientUuid + "\"");
        internal.clientUuid = *uuid;
    }
    internal.timeout = options.timeout;
    return internal;
}

} // namespace

Client::Client(const ClientOptions& options)
    : connection_(std::make_unique<Connection>(internalOptions(options)))
{
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::vector<std::string> Client::serverInfo()
{
    return connection_->client.serverInfo();
}

void Client::serve()
{
    connection_->client.serve();
}

void Client::stop() noexcept
{
    connection_->client.stop();
}

std::string Client::clientUuid() const
{
    return vardune::client::formatUuid(connection_->client.clientUuid());
}

} // namespace corvane
