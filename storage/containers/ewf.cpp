// EWF (E01, E02, ...) through libewf.
#include "storage/containers/container.h"

#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <libewf.h>
#include <mutex>

namespace ks::containers {

namespace {

std::string errorText(libewf_error_t *&error) { return takeError(error, libewf_error_sprint, libewf_error_free); }

struct HandleFree {
    void operator()(libewf_handle_t *handle) const {
        libewf_handle_close(handle, nullptr);
        libewf_handle_free(&handle, nullptr);
    }
};
using Handle = std::unique_ptr<libewf_handle_t, HandleFree>;

// Segment extensions run E01..E99, then EAA..EZZ, FAA.. (the case of the
// first letter is kept).
std::string nextSegmentName(const std::string &path) {
    if (path.size() < 3)
        return {};
    std::string next = path;
    char &a = next[next.size() - 3], &b = next[next.size() - 2], &c = next[next.size() - 1];
    if (std::isdigit(static_cast<unsigned char>(b)) && std::isdigit(static_cast<unsigned char>(c))) {
        if (b == '9' && c == '9') {
            b = std::isupper(static_cast<unsigned char>(a)) ? 'A' : 'a';
            c = b;
        } else if (c == '9') {
            ++b, c = '0';
        } else {
            ++c;
        }
        return next;
    }
    const char first = std::isupper(static_cast<unsigned char>(c)) ? 'A' : 'a';
    if (c != first + 25)
        ++c;
    else if (b != first + 25)
        ++b, c = first;
    else
        ++a, b = c = first;
    return next;
}

class EwfSource : public ContainerSource {
public:
    EwfSource(Handle handle, std::string path, std::int64_t size, std::uint32_t sectorBytes,
              std::vector<std::string> segments)
        : handle_(std::move(handle)), path_(std::move(path)), size_(size), sectorBytes_(sectorBytes),
          segments_(std::move(segments)) {}
    std::int64_t size() const override { return size_; }
    std::uint32_t sectorSize() const override { return sectorBytes_; }
    std::string describe() const override { return "EWF " + path_; }
    std::string format() const override {
        return segments_.size() > 1 ? fmt::format("EWF ({} segments)", segments_.size()) : "EWF";
    }
    std::vector<std::string> files() const override { return segments_; }

    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        std::lock_guard lock(mutex_);
        return readInPieces(out, offset, describe(), [&](std::byte *to, std::size_t n, std::int64_t at, std::string &why) {
            libewf_error_t *error = nullptr;
            const ssize_t got = libewf_handle_read_random(handle_.get(), to, n, at, &error);
            if (got < 0)
                why = errorText(error);
            return static_cast<std::int64_t>(got);
        });
    }

    std::vector<StoredHash> storedHashes() const override {
        std::lock_guard lock(mutex_);
        std::vector<StoredHash> hashes;
        for (const char *name : {"MD5", "SHA1"}) {
            std::uint8_t value[256] = {};
            libewf_error_t *error = nullptr;
            const int found = libewf_handle_get_utf8_hash_value(
                handle_.get(), reinterpret_cast<const std::uint8_t *>(name), std::strlen(name), value, sizeof value, &error);
            if (found == 1) {
                std::string hex(reinterpret_cast<const char *>(value));
                for (char &c : hex)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (!hex.empty())
                    hashes.push_back({name, hex});
            } else if (error) {
                libewf_error_free(&error);
            }
        }
        return hashes;
    }

    std::vector<std::pair<std::int64_t, std::int64_t>> damagedRanges() const override {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        std::uint32_t count = 0;
        if (libewf_handle_get_number_of_checksum_errors(handle_.get(), &count, nullptr) != 1)
            return ranges;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint64_t first = 0, sectors = 0;
            if (libewf_handle_get_checksum_error(handle_.get(), i, &first, &sectors, nullptr) == 1)
                ranges.emplace_back(static_cast<std::int64_t>(first * sectorBytes_),
                                    static_cast<std::int64_t>(sectors * sectorBytes_));
        }
        return ranges;
    }

private:
    mutable std::mutex mutex_; // a libewf handle takes one read at a time
    Handle handle_;
    std::string path_;
    std::int64_t size_;
    std::uint32_t sectorBytes_;
    std::vector<std::string> segments_;
};

} // namespace

std::shared_ptr<const ContainerSource> openEwf(const std::string &path, std::string *why) {
    auto fail = [&](const std::string &text) {
        if (why)
            *why = text;
        return nullptr;
    };
    libewf_error_t *error = nullptr;
    char **names = nullptr;
    int count = 0;
    if (libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) != 1)
        return fail(fmt::format("{}: segments not found: {}", path, errorText(error)));
    std::vector<std::string> segments(names, names + count);
    libewf_glob_free(names, count, nullptr);
    if (segments.empty())
        return fail(fmt::format("{}: no segment files", path));
    // An EWF1 segment ends with a "next" or "done" section descriptor (76
    // bytes). libewf opens a set cut short after a "next" and reads zeros
    // where the missing segments were, so the gap is refused here.
    if (auto last = FileSource::open(segments.back()); last && last->size() >= 76) {
        std::array<std::byte, 16> type{};
        if (readChecked(*last, type, last->size() - 76).bytes == type.size() &&
            std::memcmp(type.data(), "next\0", 5) == 0)
            return fail(fmt::format("{}: segment {} is missing", path, nextSegmentName(segments.back())));
    }

    libewf_handle_t *raw = nullptr;
    if (libewf_handle_initialize(&raw, &error) != 1)
        return fail(fmt::format("{}: {}", path, errorText(error)));
    Handle handle(raw);
    std::vector<char *> list;
    for (std::string &segment : segments)
        list.push_back(segment.data());
    if (libewf_handle_open(handle.get(), list.data(), static_cast<int>(list.size()), LIBEWF_OPEN_READ, &error) != 1) {
        std::string text = errorText(error);
        // The glob stops at the first gap: the segment after the last one
        // found is the one missing.
        const std::string next = nextSegmentName(segments.back());
        std::error_code ec;
        if (!next.empty() && !std::filesystem::exists(next, ec))
            return fail(fmt::format("{}: segment {} is missing ({})", path, next, text));
        return fail(fmt::format("{}: {}", path, text));
    }
    size64_t media = 0;
    std::uint32_t sectorBytes = 512;
    if (libewf_handle_get_media_size(handle.get(), &media, &error) != 1)
        return fail(fmt::format("{}: media size unknown: {}", path, errorText(error)));
    if (libewf_handle_get_bytes_per_sector(handle.get(), &sectorBytes, &error) != 1 || sectorBytes == 0) {
        if (error)
            libewf_error_free(&error);
        sectorBytes = 512;
    }
    if (media > static_cast<size64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(fmt::format("{}: media size {} is out of range", path, media));
    return std::make_shared<EwfSource>(std::move(handle), path, static_cast<std::int64_t>(media), sectorBytes,
                                       std::move(segments));
}

} // namespace ks::containers
