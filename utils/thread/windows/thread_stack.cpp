#include "utils/thread/thread_stack.h"

namespace vardune::tools {

// Windows threads commit their stack as they grow and take their reserve from the program's
// header; neither step needs our help.
void setThreadStackSize(std::size_t) noexcept
{
}

void releaseUnusedStack() noexcept
{
}

} // namespace vardune::tools
