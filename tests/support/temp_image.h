// Temporary files for tests: images written from bytes, then made read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ks::test {

// A private temporary folder removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes bytes to path and sets the file mode to 0444, so any attempt to
// write through the product would fail. Returns the path as text.
std::string writeReadOnly(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes);

// Bytes whose value follows from their offset, so any misplaced read shows.
std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint32_t seed = 0);

// A file's bytes; none when it cannot be read.
std::vector<std::uint8_t> fileBytes(const std::filesystem::path &path);
// A file's modification time in seconds; 0 when it cannot be read.
std::int64_t mtimeOf(const std::filesystem::path &path);
std::uint8_t patternByte(std::uint64_t offset, std::uint32_t seed = 0);

// Little-endian stores for building fixtures.
void putLe16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v);
void putLe32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v);
void putLe64(std::vector<std::uint8_t> &b, std::size_t at, std::uint64_t v);
void putBe16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v);
void putBe32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v);
void putBe64(std::vector<std::uint8_t> &b, std::size_t at, std::uint64_t v);
void putText(std::vector<std::uint8_t> &b, std::size_t at, const std::string &text);

// Runs a shell command line; returns its exit status and fills output with stdout.
int runCommand(const std::string &commandLine, std::string *output = nullptr);

} // namespace ks::test
