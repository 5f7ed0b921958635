/*
 * Runs the development certificate script through the shell on a temporary directory and judges it
 * by what it leaves there. The first test feeds the chain and key to the same loading functions
 * that a TLS context is set up with, chain first and key second. The second test runs the script
 * three times on one directory and compares the key file between runs.
 */
#include "ssl/tls_context.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vardune::ssl {
namespace {

// The arguments reach the shell unquoted, so "-f /tmp/x" arrives as an option and a directory. A
// result of 0 means success.
int makeDevCerts(const std::string& arguments)
{
    const std::string command = std::string(CORVANE_SOURCE_DIR) + "/scripts/make-dev-certs "
        + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str());
}

std::string contents(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DevCertsScriptTest, MakesAConfigurationThatTheServerContextAccepts)
{
    const test::TempDir directory;
    ASSERT_EQ(makeDevCerts(directory.path().string()), 0);

    const SslContextPtr context = createTlsContext();
    X509StackPtr chain;
    X509Ptr serverCertificate;
    loadCertificateChain(
        *context, directory / "certs/corvane-server.pem", chain, serverCertificate);
    loadPrivateKey(*context, directory / "private/corvane-server.key.pem");
    EXPECT_EQ(sk_X509_num(chain.get()), 2);
    // X509_check_host gives 1 for a match, 0 for none and a negative number for an error, so a
    // plain truth test would accept errors.
    EXPECT_EQ(X509_check_host(serverCertificate.get(), "localhost", 0, 0, nullptr), 1);
    // Just the bits for others are masked out: 0640 passes, while 0644 leaves 0004 and fails.
    EXPECT_EQ(std::filesystem::status(directory / "private/corvane-server.key.pem").permissions()
            & std::filesystem::perms::others_all,
        std::filesystem::perms::none);
    EXPECT_TRUE(std::filesystem::exists(directory / "config.json"));
}

TEST(DevCertsScriptTest, KeepsAnExistingConfigurationUnlessForced)
{
    const test::TempDir directory;
    ASSERT_EQ(makeDevCerts(directory.path().string()), 0);
    const auto key = directory / "private/corvane-server.key.pem";
    const std::string first = contents(key);
    EXPECT_NE(makeDevCerts(directory.path().string()), 0);
    EXPECT_EQ(contents(key), first);
    ASSERT_EQ(makeDevCerts("-f " + directory.path().string()), 0);
    EXPECT_NE(contents(key), first);
}

} // namespace
} // namespace vardune::ssl
