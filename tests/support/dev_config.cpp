/*
 * Runs the development certificate script, then replaces its config.json, so the write has to come
 * second.
 */
#include "tests/support/dev_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vardune::test {

void makeDevConfig(const TempDir& directory)
{
    const std::string command = std::string(CORVANE_SOURCE_DIR) + "/scripts/make-dev-certs "
        + directory.path().native() + " >/dev/null";
    // A failure returns from this function only; the calling test carries on.
    ASSERT_EQ(std::system(command.c_str()), 0);
    directory.write("config.json",
        R"({"port": 0, "serverCertificate": {"certificatePath": "corvane-server.pem",)"
        R"( "privateKeyPath": "corvane-server.key.pem"}})");
}

} // namespace vardune::test
