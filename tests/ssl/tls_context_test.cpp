/*
 * Loads certificate chains and private keys from temporary files into a fresh TLS context, then
 * checks either what the context holds or the text of the exception. Each parameterised case
 * supplies its PEM text through a function; the shared test body writes the files, loads the chain
 * and then the key, and compares the outcome. Generated certificates live in function-local
 * statics, so cases can share them and point into them. The remaining tests cover files that
 * cannot be read, PEM data from memory and the settings of a new context.
 */
#include "ssl/tls_context.h"

#include "ssl/certificate.h"
#include "ssl/openssl_error.h"
#include "tests/support/test_certificates.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vardune::ssl {
namespace {

using test::TestCertificate;
using test::TestChain;

// The shared chain is made once: P-521 key generation is not free.
const TestChain& chain()
{
    static const TestChain made = test::makeTestChain();
    return made;
}

std::string damaged(std::string pem)
{
    // Garble the middle of the base64 body so the block is found but cannot be decoded.
    const std::size_t middle = pem.size() / 2;
    // Eight characters replace eight, so the length stays the same. An exclamation mark is not a
    // base64 character, and the BEGIN and END lines stay intact.
    pem.replace(middle, 8, "!!!!!!!!");
    return pem;
}

// An empty key string is not the same as none: it writes an empty key file, whereas none makes
// both loads read the certificate file.
struct Files {
    std::string certificate;
    std::optional<std::string> key; // none: the key lives in the certificate file
};

struct Case {
    const char* name;
    // Called when the case runs, so the weak and foreign certificates are not generated while the
    // cases are being listed.
    std::function<Files()> files;
    // Empty: set-up succeeds. Otherwise the expected start of what(); "{path}" is the
    // certificate file's path.
    std::string error = {};
    // Read only when an error is expected; tells a bad certificate from other set-up failures.
    bool invalidCertificate = false;
    // Borrowed pointers into the static chain, in the order the context must hold them. Empty
    // means that no chain certificate may be installed.
    std::vector<const X509*> expectedChain = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Failures then show the case name instead of raw bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class TlsContextTest : public ::testing::TestWithParam<Case> { };

TEST_P(TlsContextTest, SetsUpOrFailsWithOpenSslsText)
{
    const Case& c = GetParam();
    const test::TempDir directory;
    const Files files = c.files();
    const auto certificatePath = directory.write("certs/chain.pem", files.certificate);
    const auto keyPath
        = files.key ? directory.write("private/key.pem", *files.key) : certificatePath;

    const SslContextPtr context = createTlsContext();
    X509StackPtr certificateChain;
    X509Ptr serverCertificate;
    std::string what;
    bool invalid = false;
    // Both loads share one try block: when the chain fails, the key is never loaded and the text
    // is that of the first failure.
    try {
        loadCertificateChain(*context, certificatePath, certificateChain, serverCertificate);
        loadPrivateKey(*context, keyPath);
    } catch (const std::system_error& error) {
        what = error.what();
        invalid = dynamic_cast<const Certificate::InvalidCertificateError*>(&error) != nullptr;
    }
    // Checked after success and failure alike, since a leftover entry would be blamed on a later
    // OpenSSL call in the same thread.
    EXPECT_EQ(ERR_peek_error(), 0UL) << "the error queue is left empty";

    std::string expected = c.error;
    // The path is known only once the temporary directory exists, so the placeholder's 6
    // characters are swapped for it here.
    if (const auto at = expected.find("{path}"); at != std::string::npos) {
        expected.replace(at, 6, certificatePath.string());
    }
    if (expected.empty()) {
        // Fatal, because the checks below need a loaded certificate and key.
        ASSERT_EQ(what, "");
        EXPECT_EQ(X509_cmp(serverCertificate.get(), chain().server.certificate.get()), 0);
        EXPECT_EQ(SSL_CTX_check_private_key(context.get()), 1);
        // The context keeps ownership of this stack, so it is not freed here. It may be null when
        // there is no chain, which counts as 0 certificates.
        STACK_OF(X509)* installed = nullptr;
        ASSERT_EQ(SSL_CTX_get0_chain_certs(context.get(), &installed), 1);
        ASSERT_EQ(installed ? sk_X509_num(installed) : 0, static_cast<int>(c.expectedChain.size()));
        for (std::size_t i = 0; i < c.expectedChain.size(); ++i) {
            EXPECT_EQ(
                X509_cmp(sk_X509_value(installed, static_cast<int>(i)), c.expectedChain[i]), 0)
                << "chain certificate " << i;
        }
    } else {
        // Compares only the start, so a case can leave OpenSSL's part of the text open. If nothing
        // was thrown, the text is empty and this fails.
        EXPECT_EQ(what.substr(0, expected.size()), expected) << what;
        EXPECT_EQ(invalid, c.invalidCertificate) << what;
    }
}

const TestCertificate& otherServer()
{
    // Keeps the default curve, unlike the weak certificates, so its key is turned down for not
    // matching rather than for its size.
    static const TestCertificate made = test::makeTestCertificate("other", &chain().intermediate);
    return made;
}

const TestCertificate& weakServer()
{
    // P-256 offers about 128 bits of security, while level 5 asks for 256, which P-521 is taken to
    // meet.
    static const TestCertificate made
        = test::makeTestCertificate("weak", &chain().intermediate, false, NID_X9_62_prime256v1);
    return made;
}

const TestCertificate& weakCa()
{
    // Unrelated to the shared chain; the case that appends it to the server certificate still
    // expects the complaint to be about key size.
    static const TestCertificate made
        = test::makeTestCertificate("weak CA", nullptr, true, NID_X9_62_prime256v1);
    return made;
}

// The function at the end turns each case's name into the test name, so names must be unique and
// contain only characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Cases, TlsContextTest,
    ::testing::Values(
        Case {"OneCertificate",
            [] {
                return Files {chain().server.certificatePem(), chain().server.keyPem()};
            },
            ""},
        Case {"ThreeCertificatesGiveTwoChainCertificatesInFileOrder",
            [] {
                return Files {chain().chainPem(), chain().server.keyPem()};
            },
            "", false, {chain().intermediate.certificate.get(), chain().ca.certificate.get()}},
        Case {"KeyAndChainInOneFile",
            [] {
                // The key comes before the certificates, so each load has to pass over PEM blocks
                // of the other kind.
                return Files {chain().server.keyPem() + chain().chainPem(), std::nullopt};
            },
            "", false, {chain().intermediate.certificate.get(), chain().ca.certificate.get()}},
        Case {"NoPemCertificate",
            [] {
                // The empty key file is never reached, because the chain load throws first.
                return Files {"no certificate here\n", ""};
            },
            "could not create certificate from file \"{path}\": PEM routines: no start line", true},
        Case {"DamagedSecondCertificate",
            [] {
                // The first certificate is good, so a loader that took the damaged block for the
                // end of the file would wrongly succeed.
                return Files {chain().server.certificatePem()
                        + damaged(chain().intermediate.certificatePem()),
                    chain().server.keyPem()};
            },
            "could not create certificate from file \"{path}\": ", true},
        Case {"KeyFileWithoutKey",
            [] {
                return Files {chain().server.certificatePem(), chain().server.certificatePem()};
            },
            "failed to load the key or key/certificate mismatch: "},
        Case {"KeyOfAnotherCertificate",
            [] {
                return Files {chain().server.certificatePem(), otherServer().keyPem()};
            },
            "failed to load the key or key/certificate mismatch: "},
        Case {"P256ServerCertificateIsRefusedAtSecurityLevel5",
            [] {
                return Files {weakServer().certificatePem(), weakServer().keyPem()};
            },
            "failed to add the target certificate to the context: SSL routines: ee key too small"},
        Case {"P256ChainCertificateIsRefusedAtSecurityLevel5",
            [] {
                return Files {chain().server.certificatePem() + weakCa().certificatePem(),
                    chain().server.keyPem()};
            },
            "failed to add the CA certificate to the certificate chain: SSL routines: ca key too "
            "small"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(TlsContextFileTest, MissingKeyFileIsReportedWithTheSystemText)
{
    const test::TempDir directory;
    const auto certificatePath = directory.write("chain.pem", chain().chainPem());
    const SslContextPtr context = createTlsContext();
    X509StackPtr certificateChain;
    X509Ptr serverCertificate;
    // Stands outside the try block, so a failure here cannot pass for the expected key error.
    loadCertificateChain(*context, certificatePath, certificateChain, serverCertificate);
    try {
        loadPrivateKey(*context, directory.path() / "missing.key");
        FAIL() << "loaded a missing key";
    } catch (const std::system_error& error) {
        EXPECT_STREQ(error.what(),
            "failed to load server private key, wrong key format: No such "
            "file or directory");
    }
}

TEST(TlsContextFileTest, UnreadableCertificateFileNamesTheFileAndTheSystemReason)
{
    const test::TempDir directory;
    // A directory can be opened for reading and fails only at the read, hence the different
    // wording of the two cases.
    const struct {
        const char* name;
        std::filesystem::path path;
        std::string expected;
    } cases[] = {
        {"missing", directory.path() / "missing.pem",
            "could not open file \"" + (directory.path() / "missing.pem").native()
                + "\": No such file or directory"},
        {"a directory", directory.path(),
            "could not read file \"" + directory.path().native() + "\": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SslContextPtr context = createTlsContext();
        X509StackPtr certificateChain;
        X509Ptr serverCertificate;
        try {
            loadCertificateChain(*context, c.path, certificateChain, serverCertificate);
            // FAIL returns from the whole test, so later cases do not run after this.
            FAIL() << "loaded an unreadable certificate file";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.what(), c.expected);
        }
    }
}

TEST(ReadCertificatesTest, DescribesDataFromMemoryAsPemData)
{
    EXPECT_EQ(describeCertificateSource({}), "PEM data");
    EXPECT_EQ(describeCertificateSource("/a/b.pem"), "file \"/a/b.pem\"");
    try {
        // An empty path marks the data as coming from memory, which changes the source named in
        // the message.
        readCertificates("", {});
        FAIL() << "read a certificate from nothing";
    } catch (const WithInvalidCertificate<std::system_error>& error) {
        EXPECT_STREQ(error.what(),
            "could not create certificate from PEM data: PEM routines: no "
            "start line");
    }
    // The count includes the server's own certificate, unlike the installed chain, which holds two
    // for the same PEM text.
    const X509StackPtr read = readCertificates(chain().chainPem(), {});
    EXPECT_EQ(sk_X509_num(read.get()), 3);
}

TEST(TlsContextTest, RefusesTlsBelow13)
{
    const SslContextPtr context = createTlsContext();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context.get()), TLS1_3_VERSION);
    // This level is what makes the P-256 cases above fail.
    EXPECT_EQ(SSL_CTX_get_security_level(context.get()), 5);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(context.get()), SSL_SESS_CACHE_OFF);
}

} // namespace
} // namespace vardune::ssl
