#include "app/events.h"
#include "app/server_main.h"
#include "utils/service_runner.h"

#include <cstdint>

namespace {

void serviceMain(std::uint32_t argc, char** argv)
{
    using namespace vardune;
    service::serviceMainFunction(app::serviceName, app::serverMain, &app::eventProviderId,
        &app::fatalErrorEvent, app::serviceOptions, argc, argv);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace vardune;
    const auto exitCode = service::tryRunAsService(app::serviceName, serviceMain,
        &app::eventProviderId, &app::fatalErrorEvent, app::serviceOptions, argc, argv);
    if (exitCode) {
        return *exitCode;
    }
    return app::serverMain(argc, argv);
}
