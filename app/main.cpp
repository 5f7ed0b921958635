#include "app/events.h"
#include "app/server_main.h"
#include "utils/system/service_runner.h"
#ifdef _WIN32
#include "utils/base/windows/text.h"
#endif

#include <cstdint>

// Settings of the allocator the server is linked with (jemalloc reads this symbol; without it
// nothing does). No per-thread caches: with a thread per connection, every idle thread would
// keep what its handshake freed. Freed pages go back to the system within about a second,
// also when nothing allocates any more (a background thread purges them).
extern "C" {
const char* malloc_conf
    = "tcache:false,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

namespace {

void serviceMain(std::uint32_t argc, char** argv)
{
    using namespace vardune;
    service::serviceMainFunction(app::serviceName, app::serverMain, &app::eventProviderId,
        &app::fatalErrorEvent, app::serviceOptions, argc, argv);
}

int programMain(int argc, char** argv)
{
    using namespace vardune;
    const auto exitCode = service::tryRunAsService(app::serviceName, serviceMain,
        &app::eventProviderId, &app::fatalErrorEvent, app::serviceOptions, argc, argv);
    if (exitCode) {
        return *exitCode;
    }
    return app::serverMain(argc, argv);
}

} // namespace

#ifdef _WIN32
// The arguments as the system holds them, in UTF-16: the narrow ones of main pass through
// the ANSI code page and lose what it cannot show. The server takes them as UTF-8.
int wmain(int argc, wchar_t** argv)
{
    vardune::windows::NarrowArguments arguments(static_cast<unsigned long>(argc), argv);
    return programMain(arguments.count(), arguments.vector());
}
#else
int main(int argc, char** argv)
{
    return programMain(argc, argv);
}
#endif
