/*
 * Checks that a command line error of the server arrives in the systemd journal under its message
 * id and with the expected fields. The test uses the machine's journal if that can be read, or
 * else a journald in a mount namespace of its own; then it starts a journalctl reader, runs the
 * server with an unknown option and searches the reader's JSON lines for it. The namespace has to
 * be entered before the reader and the server are spawned, because children inherit it. Locals are
 * destroyed in reverse order, so both are gone before the private journal stops.
 */
#include "app/events.h"
#include "tests/support/notify_socket.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "utils/base/unique_fd.h"
#include "utils/system/event_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace vardune::test {
namespace {

using namespace std::chrono_literals;

// `journalctl --follow` from the first matching entry on, its output on a pipe (so an entry
// written before it started reading is not missed); killed when the object goes.
class JournalFollower {
public:
    explicit JournalFollower(const std::vector<std::string>& matches)
    {
        int ends[2];
        // Close-on-exec keeps both ends out of other programs that this process starts; the dup2
        // action below gives journalctl a copy without the flag as its standard output.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        output_.reset(ends[0]);
        // Closed when the constructor returns. With a write end still open in this process, read()
        // would not report end of file after journalctl exits.
        UniqueFd writeEnd(ends[1]);
        std::vector<std::string> arguments {
            "journalctl", "--follow", "--lines=all", "--output=json"};
        arguments.insert(arguments.end(), matches.begin(), matches.end());
        // Holds pointers into the strings of `arguments`, which therefore must be complete by now
        // and stay unchanged until the spawn.
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
        // posix_spawnp returns the error number instead of setting errno, so the exception below
        // is built from `result`.
        const int result
            = posix_spawnp(&pid_, "journalctl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (result != 0) {
            throw std::system_error(result, std::generic_category(), "spawn journalctl");
        }
    }

    ~JournalFollower()
    {
        ::kill(pid_, SIGTERM);
        // Reaps the child so that no zombie is left; a wait interrupted by a signal is repeated.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) { }
    }

    JournalFollower(const JournalFollower&) = delete;
    JournalFollower& operator=(const JournalFollower&) = delete;

    // The first entry (one JSON line) that contains `text`; empty if none came in time.
    std::string waitForEntry(const std::string& text, std::chrono::milliseconds timeout)
    {
        // One deadline for all rounds, so entries that do not match cannot extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t begin = 0;
            // Only lines whose newline has arrived are examined; a partial last line waits in
            // received_ for the next read. Nothing is removed from received_, so a later call can
            // find the same entry again.
            for (std::size_t end; (end = received_.find('\n', begin)) != std::string::npos;
                 begin = end + 1) {
                const auto line = received_.substr(begin, end - begin);
                if (line.find(text) != std::string::npos) {
                    return line;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd item {output_.get(), POLLIN, 0};
            // The time left is tested first because poll() takes a negative timeout as no limit at
            // all.
            if (left <= 0ms || ::poll(&item, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char buffer[65536];
            const ssize_t count = ::read(output_.get(), buffer, sizeof buffer);
            // Zero means that journalctl has closed its output; the caller gets the same empty
            // string as after a timeout.
            if (count <= 0) {
                return {};
            }
            received_.append(buffer, static_cast<std::size_t>(count));
        }
    }

private:
    pid_t pid_ = -1;
    UniqueFd output_;
    std::string received_;
};

bool journalReachable()
{
    // The socket shows that entries can be sent, the journalctl call that the journal can be read;
    // of the latter only the exit status matters.
    return std::filesystem::exists("/run/systemd/journal/socket")
        && std::system("journalctl --lines=0 --quiet >/dev/null 2>&1") == 0;
}

// Where no journal runs, a journal of the test's own: journald in a mount namespace of
// this process with a fresh /run and /var/log/journal, so nothing reaches the machine's
// log. Needs root; the process must not have started threads. Leaves the namespace again
// when it goes.
class PrivateJournal {
public:
    // Empty when this process cannot have a mount namespace of its own.
    static std::unique_ptr<PrivateJournal> start()
    {
        // Opened before unshare(), after which this path would name the new namespace; the
        // destructor needs the old one to go back.
        UniqueFd original(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
        if (!original || ::unshare(CLONE_NEWNS) != 0) {
            return nullptr;
        }
        // Created right after the switch, so each later return or exception runs the destructor,
        // which leaves the new namespace.
        std::unique_ptr<PrivateJournal> journal(new PrivateJournal(std::move(original)));
        // Making the mounts private has to come first: under shared propagation the tmpfs mounts
        // that follow would show up in the original namespace as well.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0
            || (std::filesystem::exists("/var/log/journal")
                && ::mount("tmpfs", "/var/log/journal", "tmpfs", 0, "mode=0755") != 0)) {
            return nullptr;
        }
        journal->spawnJournald();
        return journal;
    }

    ~PrivateJournal()
    {
        // Still -1 when a mount failed before journald was spawned; kill() with -1 would signal
        // every process this one may signal.
        if (journald_ > 0) {
            ::kill(journald_, SIGTERM);
            while (::waitpid(journald_, nullptr, 0) < 0 && errno == EINTR) { }
        }
        ::setns(original_.get(), CLONE_NEWNS);
    }

    PrivateJournal(const PrivateJournal&) = delete;
    PrivateJournal& operator=(const PrivateJournal&) = delete;

private:
    explicit PrivateJournal(UniqueFd original)
        : original_(std::move(original))
    {
    }

    // journald says READY=1 on its notify socket once its sockets take entries.
    void spawnJournald()
    {
        TempDir directory;
        NotifySocket notify(directory);
        std::string variable = "NOTIFY_SOCKET=" + notify.path();
        // This is the whole environment of journald; none of the test's own variables are passed
        // on.
        std::vector<char*> environment {variable.data(), nullptr};
        char program[] = "/lib/systemd/systemd-journald";
        char* argv[] = {program, nullptr};
        const int result
            = posix_spawn(&journald_, program, nullptr, nullptr, argv, environment.data());
        if (result != 0) {
            throw std::system_error(result, std::generic_category(), "spawn journald");
        }
        notify.waitFor("READY=1");
    }

    UniqueFd original_;
    pid_t journald_ = -1;
};

TEST(JournalTest, CommandLineErrorReachesTheJournalUnderItsMessageId)
{
    std::unique_ptr<PrivateJournal> privateJournal;
    // The private journal is started only if the first check fails, and the variable outside the
    // condition keeps it running to the end of the test.
    if (!journalReachable() && !(privateJournal = PrivateJournal::start())) {
        GTEST_SKIP() << "no journal here and none of the test's own (that needs root); the "
                        "event log's test sink stands in";
    }
    const auto messageId = service::messageIdOf(app::eventProviderId, app::commandLineErrorEvent);
    JournalFollower journal({"MESSAGE_ID=" + messageId});
    // The reader also shows old entries with this message id, so a random number tells this run's
    // entry from those of earlier runs.
    const std::string probe = "-journal-probe-" + std::to_string(std::random_device {}());

    ServerProcess server({probe});
    EXPECT_EQ(server.waitForExit(), 1);

    // The exit of the server does not mean that the entry has passed through journald and
    // journalctl yet.
    const auto entry = journal.waitForEntry(probe, 10s);
    ASSERT_FALSE(entry.empty()) << "no journal entry with MESSAGE_ID " << messageId;
    // journalctl writes these field values as JSON strings, hence the quotes around the numbers.
    // Priority 2 is syslog's critical level.
    for (const auto& field : {R"("PRIORITY":"2")", R"("SYSLOG_IDENTIFIER":"CorvaneServer")",
             R"("EVENT_ID":"4")", R"("EVENT_KEYWORD":"0x8000000000000003")"}) {
        EXPECT_THAT(entry, ::testing::HasSubstr(field));
    }
    EXPECT_THAT(entry, ::testing::HasSubstr("unknown option '" + probe + "'"));
    EXPECT_THAT(entry, ::testing::HasSubstr(R"("CODE_FILE":"utils/system/linux/event_log.cpp")"))
        << "the build machine's source path went into the binary";
}

} // namespace
} // namespace vardune::test
