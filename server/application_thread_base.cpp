/*
 * Runs a derived class's run on its own thread and ends it by stop token plus wakeUp.
 */
#include "server/application_thread_base.h"

#include "utils/system/terminate_handler.h"

#include <exception>
#include <stdexcept>

namespace vardune::server {

void ApplicationThreadBase::start()
{
    // Stays true after run has returned, until join; a restart needs join first.
    if (thread_.joinable()) {
        throw std::logic_error("internal error: server thread started twice");
    }
    thread_ = std::jthread([this](std::stop_token stopToken) { threadProcedure(stopToken); });
}

void ApplicationThreadBase::requestStop()
{
    // Token first: if woken before it is set, run could block again.
    thread_.request_stop();
    wakeUp();
}

void ApplicationThreadBase::join()
{
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ApplicationThreadBase::threadProcedure(std::stop_token stopToken) noexcept
{
    try {
        run(std::move(stopToken));
    } catch (const std::exception&) {
        service::TerminateHandler::terminate(std::current_exception());
    }
}

} // namespace vardune::server
