#include "corvane/client.h"

#include "client/client.h"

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
    explicit Connection(const ClientOptions& options)
        : client(options)
    {
    }
    vardune::client::Client client;
};

Client::Client(const ClientOptions& options)
    : connection_(std::make_unique<Connection>(options))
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
