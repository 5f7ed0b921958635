/*
 * Makes a directory with a random name, fills it on request and deletes it at the end; paths given
 * to write and makeDirectory are taken from that directory.
 */
#include "tests/support/temp_dir.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vardune::test {

// create_directory tells a directory it made from one that was there, as mkdtemp would.
TempDir::TempDir()
{
    static thread_local std::mt19937_64 random {std::random_device {}()};
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / ("corvane-test-" + std::to_string(random() % 1'000'000'000));
        // False means that the name is taken, so the next attempt draws another number; other
        // errors throw at once.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not make a temporary directory");
}

TempDir::~TempDir()
{
    // With an error code remove_all reports a failure here instead of throwing from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(
    const std::filesystem::path& relative, std::string_view content) const
{
    // An absolute argument would replace path_ instead of being joined to it.
    const auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("could not write " + full.string());
    }
    return full;
}

std::filesystem::path TempDir::makeDirectory(const std::filesystem::path& relative) const
{
    const auto full = path_ / relative;
    std::filesystem::create_directories(full);
    return full;
}

} // namespace vardune::test
