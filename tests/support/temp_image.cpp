#include "temp_image.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>

namespace ks::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device device;
    std::mt19937_64 random(device());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("keelstone-test-" + std::to_string(random()));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only files and folders inside are removed too: restore write bits first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string writeReadOnly(const fs::path &path, const std::vector<std::uint8_t> &bytes) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
    }
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    return path.string();
}

std::uint8_t patternByte(std::uint64_t offset, std::uint32_t seed) {
    std::uint64_t x = offset * 0x9E3779B97F4A7C15ull + seed;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x ^ (x >> 8) ^ (offset >> 9));
}

std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = patternByte(i, seed);
    return bytes;
}

std::vector<std::uint8_t> fileBytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::int64_t mtimeOf(const std::filesystem::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mtime;
}

namespace {
void ensure(std::vector<std::uint8_t> &b, std::size_t end) {
    if (b.size() < end)
        b.resize(end);
}
template <typename T>
void put(std::vector<std::uint8_t> &b, std::size_t at, T v, bool big) {
    ensure(b, at + sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        std::size_t shift = 8 * (big ? sizeof(T) - 1 - i : i);
        b[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> shift);
    }
}
} // namespace

void putLe16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v) { put(b, at, v, false); }
void putLe32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) { put(b, at, v, false); }
void putLe64(std::vector<std::uint8_t> &b, std::size_t at, std::uint64_t v) { put(b, at, v, false); }
void putBe16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v) { put(b, at, v, true); }
void putBe32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) { put(b, at, v, true); }
void putBe64(std::vector<std::uint8_t> &b, std::size_t at, std::uint64_t v) { put(b, at, v, true); }
void putText(std::vector<std::uint8_t> &b, std::size_t at, const std::string &text) {
    ensure(b, at + text.size());
    std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

int runCommand(const std::string &commandLine, std::string *output) {
    FILE *pipe = ::popen(commandLine.c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 4096> buffer;
    std::string text;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        text.append(buffer.data(), n);
    int status = ::pclose(pipe);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace ks::test
