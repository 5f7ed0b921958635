#include "app/events.h"
#include "tests/support/temp_dir.h"
#include "utils/system/event_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vardune::test {
namespace {

const std::filesystem::path catalogPath
    = std::filesystem::path(CORVANE_SOURCE_DIR) / "packaging" / "corvane-server.catalog";

// Pairs a descriptor with its C++ name for failure messages. The descriptor is a reference, so it
// must outlive the static table below.
struct ProgramEvent {
    const char* name;
    const service::EventDescriptor& descriptor;
};

// Every event the program logs; an event missing here escapes the check.
const std::vector<ProgramEvent>& programEvents()
{
    static const std::vector<ProgramEvent> events {{"infoEvent", app::infoEvent},
        {"shutdownEvent", app::shutdownEvent}, {"fatalErrorEvent", app::fatalErrorEvent},
        {"commandLineErrorEvent", app::commandLineErrorEvent},
        {"connectionErrorEvent", app::connectionErrorEvent}, {"reloadedEvent", app::reloadedEvent},
        {"reloadFailedEvent", app::reloadFailedEvent},
        {"portNotChangedEvent", app::portNotChangedEvent},
        {"certificateExpiresSoonEvent", app::certificateExpiresSoonEvent},
        {"certificateNotValidEvent", app::certificateNotValidEvent},
        {"activitySummaryEvent", app::activitySummaryEvent},
        {"runningWithEvent", app::runningWithEvent},
        {"connectionEndedEvent", app::connectionEndedEvent},
        {"connectionLogSuppressedEvent", app::connectionLogSuppressedEvent}};
    return events;
}

// A file that cannot be opened gives an empty string, so a missing catalog shows up as a missing
// entry for the first event.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The catalog's entries: message id -> subject.
std::map<std::string, std::string> catalogEntries(const std::string& catalog)
{
    std::map<std::string, std::string> entries;
    std::istringstream lines(catalog);
    std::string current;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("-- ", 0) == 0) {
            current = line.substr(3);
            // Creates the entry with an empty subject, so an id without a Subject line is still
            // found and fails the subject check instead. A repeated id keeps its one entry.
            entries[current];
        } else if (!current.empty() && line.rfind("Subject: ", 0) == 0) {
            // 9 is the length of "Subject: ". A subject before the first id line is skipped, and a
            // later one in the same entry replaces the earlier.
            entries[current] = line.substr(9);
        }
    }
    return entries;
}

std::string runCommand(const std::string& command)
{
    // Closing through pclose on every path also waits for the command to end.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string output;
    char buffer[4096];
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
        output.append(buffer, read);
    }
    return output;
}

TEST(JournalCatalogTest, HoldsOneEntryWithASubjectForEachEventTheProgramLogs)
{
    const auto entries = catalogEntries(readFile(catalogPath));
    std::vector<std::string> expectedIds;
    for (const auto& event : programEvents()) {
        SCOPED_TRACE(event.name);
        const auto id = service::messageIdOf(app::eventProviderId, event.descriptor);
        expectedIds.push_back(id);
        const auto entry = entries.find(id);
        // Must be fatal, because the next line dereferences the iterator.
        ASSERT_NE(entry, entries.end()) << "no catalog entry for MESSAGE_ID " << id;
        EXPECT_FALSE(entry->second.empty()) << "the entry has no subject";
    }
    std::vector<std::string> catalogIds;
    for (const auto& [id, subject] : entries) {
        catalogIds.push_back(id);
    }
    // Also fails when two events share an id: expectedIds then holds it twice, the map's keys
    // once.
    EXPECT_THAT(catalogIds, ::testing::UnorderedElementsAreArray(expectedIds))
        << "the catalog explains an id that no event carries";
}

TEST(JournalCatalogTest, JournalctlReadsEveryEntry)
{
    TempDir root;
    std::filesystem::create_directories(root / "usr/lib/systemd/catalog");
    std::filesystem::copy_file(
        catalogPath, root / "usr/lib/systemd/catalog/corvane-server.catalog");
    const std::string rootOption = "--root='" + root.path().string() + "'";
    // The update compiles the database that the listing below reads, so it has to run first.
    runCommand("journalctl " + rootOption + " --update-catalog 2>&1");
    const std::string listed = runCommand("journalctl " + rootOption + " --list-catalog 2>&1");
    for (const auto& event : programEvents()) {
        SCOPED_TRACE(event.name);
        EXPECT_THAT(listed,
            ::testing::HasSubstr(
                service::messageIdOf(app::eventProviderId, event.descriptor) + " CorvaneServer: "));
    }
}

} // namespace
} // namespace vardune::test
