/*
 * Writes small files into a temporary directory and reads them back, at once through File and
 * piecewise through FileInputStream. It also checks that failures name the file and the system's
 * reason.
 */
#include "utils/io/file.h"
#include "utils/io/file_input_stream.h"

#include "tests/support/temp_dir.h"
#include "utils/base/display_string.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vardune::io {
namespace {

std::string contentOf(File& file)
{
    const auto bytes = file.readAll();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(FileTest, ReadsAWholeFileLargerThanOneRead)
{
    // Declared before the files, so it is destroyed after they are closed.
    test::TempDir dir;
    std::string content(100000, 'x');
    // Different first and last characters would reveal a lost or shifted block, which a run of
    // equal ones could hide.
    content[0] = 'a';
    content.back() = 'z';
    File file(dir.write("big.pem", content), File::AccessMode::read);
    EXPECT_EQ(contentOf(file), content);

    // An empty file is no error and gives an empty result.
    File empty(dir.write("empty", ""), File::AccessMode::read);
    EXPECT_EQ(contentOf(empty), "");
}

TEST(FileTest, ErrorsNameTheFileAndTheSystemReason)
{
    test::TempDir dir;
    const auto missing = dir / "missing.json";
    try {
        File file(missing, File::AccessMode::read);
        FAIL() << "opened a missing file";
    } catch (const std::system_error& e) {
        // Compares with a portable condition, so the differing native codes of the platforms both
        // match.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(std::string(e.what()),
            "could not open file \"" + displayString(missing) + "\": " + e.code().message());
    }

    // Linux opens a directory and fails to read it; Windows fails to open it.
    try {
        File directory(dir.path(), File::AccessMode::read);
        directory.readAll();
        FAIL() << "read a directory";
    } catch (const std::system_error& e) {
        const std::string text = e.what();
        EXPECT_TRUE(
            text.starts_with("could not open file ") || text.starts_with("could not read file "))
            << text;
        // Whichever step failed, the text must end with the path and the system's reason.
        EXPECT_TRUE(
            text.ends_with("file \"" + displayString(dir.path()) + "\": " + e.code().message()))
            << text;
    }
}

TEST(FileInputStreamTest, DeliversTheFilesCharactersThenEnd)
{
    test::TempDir dir;
    FileInputStream stream(dir.write("config.json", "{\"port\": 1}"));
    // Smaller than the 11 characters of the file, so at least three reads are needed.
    char buffer[4];
    std::string read;
    // A count of 0 means the end; a shorter read is no end, so only count characters are appended.
    while (const std::size_t count = stream.read(buffer)) {
        read.append(buffer, count);
    }
    EXPECT_EQ(read, "{\"port\": 1}");
    // The end is lasting: asking again gives 0 once more.
    EXPECT_EQ(stream.read(buffer), 0u);
}

} // namespace
} // namespace vardune::io
