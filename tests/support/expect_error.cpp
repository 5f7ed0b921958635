/*
 * Runs the operations in order and compares each exception's text in full.
 */
#include "tests/support/expect_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vardune::test {

void expectEachThrowsItsText(const ErrorTextCases& cases)
{
    for (const auto& [text, operation] : cases) {
        try {
            operation();
            ADD_FAILURE() << "no exception, expected: " << text;
        } catch (const std::runtime_error& error) {
            // The right side is a std::string, so characters are compared, not pointers.
            EXPECT_EQ(error.what(), text);
        }
    }
}

} // namespace vardune::test
