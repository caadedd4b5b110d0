// VHD (fixed, dynamic, differencing) and VHDX through libvhdi.
#include "storage/containers/container.h"

#include <fmt/format.h>
#include <libvhdi.h>
#include <mutex>

namespace ks::containers {

namespace {

std::string errorText(libvhdi_error_t *&error) { return takeError(error, libvhdi_error_sprint, libvhdi_error_free); }

struct FileFree {
    void operator()(libvhdi_file_t *file) const {
        libvhdi_file_close(file, nullptr);
        libvhdi_file_free(&file, nullptr);
    }
};
using File = std::unique_ptr<libvhdi_file_t, FileFree>;

// A disk and the parents a differencing disk reads through; parents are
// declared first and released last, nearest first.
struct Chain {
    std::vector<File> parents; // farthest first
    File file;
    std::string format;
    Chain() = default;
    Chain(Chain &&) = default;
    Chain &operator=(Chain &&) = default;
    ~Chain() {
        file.reset();
        while (!parents.empty())
            parents.pop_back();
    }
};

bool openChain(const std::string &path, int depth, Chain &chain, std::string &why) {
    if (depth > kMaxParents) {
        why = fmt::format("{}: more than {} parent disks", path, kMaxParents);
        return false;
    }
    libvhdi_error_t *error = nullptr;
    libvhdi_file_t *raw = nullptr;
    if (libvhdi_file_initialize(&raw, &error) != 1) {
        why = fmt::format("{}: {}", path, errorText(error));
        return false;
    }
    File file(raw);
    if (libvhdi_file_open(file.get(), path.c_str(), LIBVHDI_OPEN_READ, &error) != 1) {
        why = fmt::format("{}: {}", path, errorText(error));
        return false;
    }
    int fileType = 0;
    std::uint32_t diskType = 0;
    libvhdi_file_get_file_type(file.get(), &fileType, nullptr);
    libvhdi_file_get_disk_type(file.get(), &diskType, nullptr);
    const char *kind = diskType == LIBVHDI_DISK_TYPE_FIXED          ? "fixed"
                       : diskType == LIBVHDI_DISK_TYPE_DYNAMIC      ? "dynamic"
                       : diskType == LIBVHDI_DISK_TYPE_DIFFERENTIAL ? "differencing"
                                                                    : "";
    chain.format = fmt::format("{}{}{}", fileType == LIBVHDI_FILE_TYPE_VHDX ? "VHDX" : "VHD", *kind ? " " : "", kind);
    if (diskType == LIBVHDI_DISK_TYPE_DIFFERENTIAL) {
        std::uint8_t name[4096] = {};
        if (libvhdi_file_get_utf8_parent_filename(file.get(), name, sizeof name, &error) != 1) {
            why = fmt::format("{}: a differencing disk without the name of its parent: {}", path, errorText(error));
            return false;
        }
        std::string tried;
        const std::string parentPath = findBeside(path, reinterpret_cast<const char *>(name), &tried);
        if (parentPath.empty()) {
            why = fmt::format("{}: parent {} is missing (looked for {})", path, reinterpret_cast<const char *>(name), tried);
            return false;
        }
        Chain parent;
        if (!openChain(parentPath, depth + 1, parent, why))
            return false;
        if (libvhdi_file_set_parent_file(file.get(), parent.file.get(), &error) != 1) {
            why = fmt::format("{}: parent {} does not fit: {}", path, parentPath, errorText(error));
            return false;
        }
        for (File &f : parent.parents)
            chain.parents.push_back(std::move(f));
        chain.parents.push_back(std::move(parent.file));
    }
    chain.file = std::move(file);
    return true;
}

class VhdiSource : public ContainerSource {
public:
    VhdiSource(Chain chain, std::string path, std::int64_t size, std::uint32_t sectorBytes)
        : chain_(std::move(chain)), path_(std::move(path)), size_(size), sectorBytes_(sectorBytes) {}
    std::int64_t size() const override { return size_; }
    std::uint32_t sectorSize() const override { return sectorBytes_; }
    std::string describe() const override { return chain_.format + " " + path_; }
    std::string format() const override { return chain_.format; }
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        std::lock_guard lock(mutex_);
        return readInPieces(out, offset, describe(), [&](std::byte *to, std::size_t n, std::int64_t at, std::string &why) {
            libvhdi_error_t *error = nullptr;
            const ssize_t got = libvhdi_file_read_buffer_at_offset(chain_.file.get(), to, n, at, &error);
            if (got < 0)
                why = errorText(error);
            return static_cast<std::int64_t>(got);
        });
    }

private:
    mutable std::mutex mutex_; // a libvhdi file takes one read at a time
    Chain chain_;
    std::string path_;
    std::int64_t size_;
    std::uint32_t sectorBytes_;
};

} // namespace

std::shared_ptr<const ContainerSource> openVhdi(const std::string &path, std::string *why) {
    Chain chain;
    std::string reason;
    if (!openChain(path, 0, chain, reason)) {
        if (why)
            *why = reason;
        return nullptr;
    }
    size64_t media = 0;
    libvhdi_error_t *error = nullptr;
    if (libvhdi_file_get_media_size(chain.file.get(), &media, &error) != 1 ||
        media > static_cast<size64_t>(std::numeric_limits<std::int64_t>::max())) {
        if (why)
            *why = fmt::format("{}: media size unknown: {}", path, errorText(error));
        return nullptr;
    }
    std::uint32_t sectorBytes = 512;
    if (libvhdi_file_get_bytes_per_sector(chain.file.get(), &sectorBytes, nullptr) != 1 || sectorBytes == 0)
        sectorBytes = 512;
    return std::make_shared<VhdiSource>(std::move(chain), path, static_cast<std::int64_t>(media), sectorBytes);
}

} // namespace ks::containers
