#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vardune::test {

// Each case: the exact what() of the std::runtime_error the operation must throw.
using ErrorTextCases = std::vector<std::pair<std::string, std::function<void()>>>;

// Runs every operation; a failed expectation for each one that throws nothing, something
// else, or another text.
void expectEachThrowsItsText(const ErrorTextCases& cases);

} // namespace vardune::test
