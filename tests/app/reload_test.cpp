#include "app/application.h"

#include "app/command_line.h"
#include "app/events.h"
#include "ssl/certificate_validity.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "utils/system/event_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace vardune::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Both are relative to the configuration directory. The test's config.json sets only the port, so
// the application finds these files without being told.
const std::filesystem::path certificateFile = "certs/corvane-server.pem";
const std::filesystem::path keyFile = "private/corvane-server.key.pem";

std::string subjectOf(const SSL_CTX* context)
{
    // The context keeps ownership of the certificate, so nothing is freed here; a context without
    // one gives an empty subject.
    const X509* certificate = SSL_CTX_get0_certificate(context);
    return certificate == nullptr ? "" : ssl::certificateValidity(*certificate).subject;
}

test::TestCertificate selfSigned(std::string_view name, const test::TestValidity& validity = {})
{
    // The P-521 curve is needed: its strength of about 256 bits satisfies OpenSSL's security level
    // 5, which refuses the P-256 key used in a case below.
    return test::makeTestCertificate(name, nullptr, false, NID_secp521r1, validity);
}

// An application configured from a directory of its own, as the start would configure it,
// with every event it logs recorded.
class ReloadTest : public ::testing::Test {
protected:
    // The members, application_ included, are already built when this body runs; what matters is
    // that the files exist before a test calls configure().
    ReloadTest()
    {
        directory_.write("config.json", R"({"port": 0})");
        install(first_);
        commandLine_.configDirectories = {directory_.path()};
    }

    // Writes a matching pair. Tests that want a mismatch write one of the two files themselves.
    void install(const test::TestCertificate& certificate) const
    {
        directory_.write(certificateFile, certificate.certificatePem());
        directory_.write(keyFile, certificate.keyPem());
    }

    // The events logged with this id, in order.
    std::vector<std::string> logged(const service::EventDescriptor& event)
    {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        for (const auto& entry : entries_)
            if (entry.event.id == event.id)
                texts.push_back(entry.message);
        return texts;
    }

    // Drops what configure() logged, so that later counts cover the reload alone.
    void forgetLogged()
    {
        const std::lock_guard lock(mutex_);
        entries_.clear();
    }

    // Asks for the context anew on each call, because a reload may have put another one in its
    // place.
    std::string subjectInUse() const { return subjectOf(application_.tlsContext().get()); }

    std::mutex mutex_;
    std::vector<service::LogEntry> entries_; // guarded by mutex_
    // Declared after the mutex and the entries it uses and before application_, which is therefore
    // destroyed while the sink and its records still exist.
    service::ScopedLogSink sink_ {[this](const service::LogEntry& entry) {
        const std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }};
    test::TempDir directory_;
    test::TestCertificate first_ = selfSigned("first");
    CommandLine commandLine_;
    Application application_ {commandLine_};
};

TEST_F(ReloadTest, NewHandshakesGetTheNewCertificateAndAConnectionMadeBeforeKeepsItsOwn)
{
    application_.configure();
    ASSERT_EQ(subjectInUse(), "CN=first");
    const ssl::SslPtr established(SSL_new(application_.tlsContext().get()));

    install(selfSigned("second"));
    ASSERT_TRUE(application_.reload());

    EXPECT_EQ(subjectInUse(), "CN=second");
    const X509* kept = SSL_get_certificate(established.get());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(ssl::certificateValidity(*kept).subject, "CN=first");
    const auto reloaded = logged(reloadedEvent);
    ASSERT_EQ(reloaded.size(), 1U);
    EXPECT_THAT(reloaded[0], HasSubstr("\"CN=second\", valid until "));
    EXPECT_THAT(
        reloaded[0], HasSubstr(ssl::formatUtc(application_.certificateValidity().notAfter)));
    EXPECT_TRUE(logged(reloadFailedEvent).empty());
    EXPECT_EQ(application_.reloadCounts().done, 1U);
    EXPECT_EQ(application_.reloadCounts().failed, 0U);
}

struct BadReload {
    const char* name;
    std::function<void(const test::TempDir&)> breakIt;
    const char* reason; // in the error event
};

void PrintTo(const BadReload& bad, std::ostream* stream)
{
    *stream << bad.name;
}

class BadReloadTest : public ReloadTest, public ::testing::WithParamInterface<BadReload> { };

TEST_P(BadReloadTest, KeepsTheCertificateInUseAndLogsTheReason)
{
    application_.configure();
    const auto before = application_.tlsContext();
    forgetLogged();

    GetParam().breakIt(directory_);
    EXPECT_FALSE(application_.reload());

    EXPECT_EQ(application_.tlsContext().get(), before.get());
    EXPECT_EQ(subjectInUse(), "CN=first");
    const auto failed = logged(reloadFailedEvent);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_THAT(failed[0], HasSubstr("the server goes on with the previous one: "));
    EXPECT_THAT(failed[0], HasSubstr(GetParam().reason));
    EXPECT_TRUE(logged(reloadedEvent).empty());
    EXPECT_EQ(application_.reloadCounts().done, 0U);
    EXPECT_EQ(application_.reloadCounts().failed, 1U);
}

INSTANTIATE_TEST_SUITE_P(Reload, BadReloadTest,
    ::testing::Values(
        BadReload {"MissingKey",
            [](const test::TempDir& directory) { std::filesystem::remove(directory / keyFile); },
            "private key"},
        BadReload {"BadJson",
            [](const test::TempDir& directory) {
                directory.write("config.json", "{\n  \"port\": 0,\n}");
            },
            "config.json:3:1: "},
        BadReload {"UnknownSetting",
            [](const test::TempDir& directory) { directory.write("config.json", "{\"Port\": 1}"); },
            "config.json:1:2: unknown parameter \"Port\""},
        BadReload {"NewCertificateBesideTheOldKey",
            [](const test::TempDir& directory) {
                // The key file still holds the first key, so the pair does not match.
                directory.write(certificateFile, selfSigned("second").certificatePem());
            },
            "failed to load the key or key/certificate mismatch"},
        BadReload {"NoCertificateInTheFile",
            [](const test::TempDir& directory) {
                directory.write(certificateFile, "not a certificate\n");
            },
            "could not create certificate from file"},
        BadReload {"KeyThatSecurityLevelFiveRefuses",
            [](const test::TempDir& directory) {
                // Certificate and key belong together here, so loading gets past the mismatch
                // check and fails only when the certificate is added to the context: P-256 offers
                // about 128 bits of strength.
                const auto weak
                    = test::makeTestCertificate("weak", nullptr, false, NID_X9_62_prime256v1);
                directory.write(certificateFile, weak.certificatePem());
                directory.write(keyFile, weak.keyPem());
            },
            "failed to add the target certificate to the context"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ReloadTest, AChangedPortIsNotAppliedAndSaysWhenItWillBe)
{
    application_.configure();
    directory_.write("config.json", R"({"port": 40001})");
    // Renewed in the same reload as the port, to show that the new certificate is applied even
    // though the port is not.
    install(selfSigned("second"));

    EXPECT_TRUE(application_.reload());

    EXPECT_EQ(application_.serverConfig().port, 0);
    EXPECT_EQ(subjectInUse(), "CN=second");
    EXPECT_THAT(logged(portNotChangedEvent),
        ::testing::ElementsAre(
            "The port 40001 takes effect at the next start; the server goes on with port 0."));
}

// The bound on incomplete packets is the start's until the next start, and the event says so.
TEST_F(ReloadTest, TheStartAndEachReloadNameWhatTheServerRunsWith)
{
    directory_.write("config.json", R"({"port": 0, "incompletePacketMemory": 64})");
    application_.configure();
    directory_.write("config.json", R"({"port": 0, "incompletePacketMemory": 128})");
    install(selfSigned("second"));
    ASSERT_TRUE(application_.reload());

    const auto running = logged(runningWithEvent);
    ASSERT_EQ(running.size(), 2U);
    const auto notAfter = ssl::formatUtc(application_.certificateValidity().notAfter);
    // Configured without the start, the application has not looked at the system's limits.
    EXPECT_THAT(running[0],
        ::testing::MatchesRegex("Running with the certificate \"CN=first\", valid until .* UTC; "
                                "incomplete packet memory 64 MiB; no limit on connections; port "
                                "0\\."));
    EXPECT_EQ(running[1],
        "Running with the certificate \"CN=second\", valid until " + notAfter
            + "; incomplete packet memory 64 MiB; no limit on connections; port 0.");
    install(first_);
    directory_.write("config.json", "{");
    EXPECT_FALSE(application_.reload());
    EXPECT_EQ(logged(runningWithEvent).size(), 2U) << "a failed reload changed nothing";
}

TEST_F(ReloadTest, ChangedListenAddressesAreNotAppliedAndSayWhenTheyWillBe)
{
    directory_.write("config.json", R"({"port": 0, "listen": ["::"]})");
    application_.configure();
    directory_.write("config.json", R"({"port": 0, "listen": ["127.0.0.2", "::1"]})");
    EXPECT_TRUE(application_.reload());
    directory_.write("config.json", R"({"port": 0, "listen": ["::"]})");
    EXPECT_TRUE(application_.reload());
    directory_.write("config.json", R"({"port": 0})");
    EXPECT_TRUE(application_.reload());

    EXPECT_THAT(application_.serverConfig().listen, ::testing::ElementsAre("::"));
    EXPECT_THAT(logged(portNotChangedEvent),
        ::testing::ElementsAre("Listening on 127.0.0.2, ::1 takes effect at the next start; the "
                               "server goes on listening on ::.",
            "Listening on every IPv4 address takes effect at the next start; the server goes on "
            "listening on ::."));
}

TEST_F(ReloadTest, AChangedMonitorIsNotAppliedAndSaysWhenItWillBe)
{
    application_.configure();
    directory_.write("config.json", R"({"port": 0, "monitor": {"port": 9100}})");

    EXPECT_TRUE(application_.reload());

    EXPECT_FALSE(application_.serverConfig().monitor);
    EXPECT_THAT(logged(portNotChangedEvent),
        ::testing::ElementsAre("The monitor setting (on 127.0.0.1:9100) takes effect at the next "
                               "start; the monitor stays off."));
}

struct ExpiryCase {
    const char* name;
    test::TestValidity validity;
    const service::EventDescriptor* event; // none: nothing to report
    const char* text;
};

void PrintTo(const ExpiryCase& expiry, std::ostream* stream)
{
    *stream << expiry.name;
}

class ExpiryTest : public ReloadTest, public ::testing::WithParamInterface<ExpiryCase> { };

// In seconds, the unit of the validity offsets, so 10 * day is 864000.
constexpr long day = 24 * 3600;

// Reported at the start, after a reload, and at each daily check; nothing else is.
TEST_P(ExpiryTest, IsReportedAtStartAfterAReloadAndDaily)
{
    const auto& expiry = GetParam();
    install(selfSigned("expiring", expiry.validity));
    // Gathers both expiry events, so that a report under the wrong one also shows up in the
    // counts.
    const auto reported = [&] {
        std::vector<std::string> texts;
        for (const auto* event : {&certificateExpiresSoonEvent, &certificateNotValidEvent}) {
            for (auto& text : logged(*event))
                texts.push_back(std::move(text));
        }
        return texts;
    };

    application_.configure();
    const auto atStart = reported();
    if (expiry.event == nullptr) {
        EXPECT_THAT(atStart, ::testing::IsEmpty());
    } else {
        ASSERT_THAT(atStart, ::testing::SizeIs(1));
        EXPECT_THAT(atStart[0], HasSubstr(expiry.text));
        EXPECT_EQ(logged(*expiry.event).size(), 1U);
    }

    // Taken after configure() made its first check, so a day after start is at least a day after
    // that check.
    const auto start = chrono::now();
    application_.runDueRounds(start + 23h);
    EXPECT_EQ(reported().size(), atStart.size()) << "reported before a day had passed";
    application_.runDueRounds(start + 24h + 1s);
    // The multiples fit both kinds of case: a certificate with something to report gives 1, 2 and
    // 3 events in turn, a healthy one stays at 0.
    EXPECT_EQ(reported().size(), 2 * atStart.size()) << "not reported again after a day";
    ASSERT_TRUE(application_.reload());
    EXPECT_EQ(reported().size(), 3 * atStart.size()) << "not reported after a reload";
}

// The offsets count from now: {-10 * day, -day} ended yesterday and {day, 10 * day} begins
// tomorrow. Both are logged as the same event, so only the text tells them apart.
INSTANTIATE_TEST_SUITE_P(Certificate, ExpiryTest,
    ::testing::Values(ExpiryCase {"ValidForAYear", {}, nullptr, ""},
        ExpiryCase {
            "ExpiresInTenDays", {-day, 10 * day}, &certificateExpiresSoonEvent, "\" expires on "},
        ExpiryCase {
            "ExpiredYesterday", {-10 * day, -day}, &certificateNotValidEvent, "\" expired on "},
        ExpiryCase {
            "NotYetValid", {day, 10 * day}, &certificateNotValidEvent, "\" is not valid before "}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ReloadTest, ExpiryInTenDaysIsCountedInDays)
{
    // Some time may pass between making the certificate and checking it. With 863999 seconds left,
    // cutting off the fraction would give 9 days, yet the message has to say 10.
    install(selfSigned("expiring", {-day, 10 * day}));
    application_.configure();
    EXPECT_THAT(logged(certificateExpiresSoonEvent),
        ::testing::ElementsAre(::testing::EndsWith(", in 10 days.")));
}

// The files are looked at every 10 s; a renewal is taken once it held for one look.
TEST_F(ReloadTest, RenewedFilesAreReloadedOnceTheyHeldForOneLook)
{
    application_.configure();
    const auto start = chrono::now();
    application_.runDueRounds(start + 10s);
    EXPECT_TRUE(logged(reloadedEvent).empty()) << "reloaded unchanged files";

    const auto renewed = selfSigned("renewed");
    // Writing to another name and renaming puts each file in place in one step, so a half-written
    // file is never seen.
    std::filesystem::rename(
        directory_.write("new.pem", renewed.certificatePem()), directory_ / certificateFile);
    std::filesystem::rename(directory_.write("new.key", renewed.keyPem()), directory_ / keyFile);
    // Nothing is due at 15 s. The look at 20 s is the first to see the new files, and only the one
    // at 30 s finds them unchanged since the look before and reloads.
    application_.runDueRounds(start + 15s);
    application_.runDueRounds(start + 20s);
    EXPECT_EQ(subjectInUse(), "CN=first") << "reloaded before the files held for a look";
    application_.runDueRounds(start + 30s);
    EXPECT_EQ(subjectInUse(), "CN=renewed");
    EXPECT_EQ(logged(reloadedEvent).size(), 1U);
    application_.runDueRounds(start + 40s);
    application_.runDueRounds(start + 50s);
    EXPECT_EQ(logged(reloadedEvent).size(), 1U) << "reloaded again without a change";
}

TEST_F(ReloadTest, AHalfFinishedRenewalFailsOnceAndIsTriedAgainAtItsNextChange)
{
    application_.configure();
    const auto start = chrono::now();
    const auto renewed = selfSigned("renewed");
    // Only the certificate is renewed, so it does not fit the old key. The look at 10 s sees the
    // change, the one at 20 s tries the reload and fails, and those at 30 s and 40 s find nothing
    // new to try.
    directory_.write(certificateFile, renewed.certificatePem());
    application_.runDueRounds(start + 10s);
    application_.runDueRounds(start + 20s);
    application_.runDueRounds(start + 30s);
    application_.runDueRounds(start + 40s);
    EXPECT_EQ(logged(reloadFailedEvent).size(), 1U);
    EXPECT_EQ(subjectInUse(), "CN=first");

    // Completes the pair and counts as a new change: seen at 50 s, reloaded at 60 s, with no
    // second failure logged.
    directory_.write(keyFile, renewed.keyPem());
    application_.runDueRounds(start + 50s);
    application_.runDueRounds(start + 60s);
    EXPECT_EQ(subjectInUse(), "CN=renewed");
    EXPECT_EQ(logged(reloadFailedEvent).size(), 1U);
}

TEST_F(ReloadTest, AnEditedConfigFileIsWatchedAsTheCertificateIsAndABrokenOneKeepsTheOld)
{
    application_.configure();
    const auto start = chrono::now();
    directory_.write("config.json", R"({"port": 0, "serverCertificate": {)");
    application_.runDueRounds(start + 10s);
    EXPECT_TRUE(logged(reloadFailedEvent).empty()) << "reloaded before the file held for a look";
    application_.runDueRounds(start + 20s);
    application_.runDueRounds(start + 30s);
    EXPECT_EQ(logged(reloadFailedEvent).size(), 1U);
    EXPECT_EQ(subjectInUse(), "CN=first");

    // It names other files, which are read and from then on watched.
    const auto second = selfSigned("second");
    directory_.write("certs/second.pem", second.certificatePem());
    directory_.write("private/second.key", second.keyPem());
    directory_.write("config.json",
        R"({"port": 0, "serverCertificate": {"certificatePath": "second.pem",)"
        R"( "privateKeyPath": "second.key"}})");
    application_.runDueRounds(start + 40s);
    application_.runDueRounds(start + 50s);
    EXPECT_EQ(subjectInUse(), "CN=second");
    const auto third = selfSigned("third");
    directory_.write("certs/second.pem", third.certificatePem());
    directory_.write("private/second.key", third.keyPem());
    application_.runDueRounds(start + 60s);
    application_.runDueRounds(start + 70s);
    EXPECT_EQ(subjectInUse(), "CN=third");
    EXPECT_EQ(logged(reloadFailedEvent).size(), 1U);
}

// One found in a directory searched before the one in use is what a start would read.
TEST_F(ReloadTest, AConfigFileThatAppearsEarlierInTheSearchIsTaken)
{
    test::TempDir earlier;
    commandLine_.configDirectories.insert(commandLine_.configDirectories.begin(), earlier.path());
    application_.configure();
    const auto start = chrono::now();
    const auto second = selfSigned("second");
    earlier.write("c.pem", second.certificatePem());
    earlier.write("k.pem", second.keyPem());
    earlier.write("config.json",
        R"({"serverCertificate": {"certificatePath": ")" + (earlier / "c.pem").generic_string()
            + R"(", "privateKeyPath": ")" + (earlier / "k.pem").generic_string() + R"("}})");
    application_.runDueRounds(start + 10s);
    application_.runDueRounds(start + 20s);
    EXPECT_EQ(subjectInUse(), "CN=second");
}

} // namespace
} // namespace vardune::app
