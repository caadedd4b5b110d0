// qcow and qcow2 (compressed clusters, backing files) through libqcow.
#include "storage/containers/container.h"

#include <fmt/format.h>
#include <libqcow.h>
#include <mutex>

namespace ks::containers {

namespace {

std::string errorText(libqcow_error_t *&error) { return takeError(error, libqcow_error_sprint, libqcow_error_free); }

struct FileFree {
    void operator()(libqcow_file_t *file) const {
        libqcow_file_close(file, nullptr);
        libqcow_file_free(&file, nullptr);
    }
};
using File = std::unique_ptr<libqcow_file_t, FileFree>;

// An image and the backing files it reads through; backing files are
// declared first and released last, nearest first.
struct Chain {
    std::vector<File> parents; // farthest first
    File file;
    std::uint32_t version = 0;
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
        why = fmt::format("{}: more than {} backing files", path, kMaxParents);
        return false;
    }
    libqcow_error_t *error = nullptr;
    libqcow_file_t *raw = nullptr;
    if (libqcow_file_initialize(&raw, &error) != 1) {
        why = fmt::format("{}: {}", path, errorText(error));
        return false;
    }
    File file(raw);
    if (libqcow_file_open(file.get(), path.c_str(), LIBQCOW_OPEN_READ, &error) != 1) {
        why = fmt::format("{}: {}", path, errorText(error));
        return false;
    }
    std::uint32_t method = LIBQCOW_ENCRYPTION_METHOD_NONE;
    libqcow_file_get_encryption_method(file.get(), &method, nullptr);
    if (method != LIBQCOW_ENCRYPTION_METHOD_NONE) {
        why = fmt::format("{}: encrypted (method {}); no key is asked for", path, method);
        return false;
    }
    libqcow_file_get_format_version(file.get(), &chain.version, nullptr);
    std::size_t nameSize = 0;
    if (libqcow_file_get_utf8_backing_filename_size(file.get(), &nameSize, nullptr) == 1 && nameSize > 1) {
        std::vector<std::uint8_t> name(nameSize + 1, 0);
        if (libqcow_file_get_utf8_backing_filename(file.get(), name.data(), name.size(), &error) != 1) {
            why = fmt::format("{}: backing file name unreadable: {}", path, errorText(error));
            return false;
        }
        const std::string written(reinterpret_cast<const char *>(name.data()));
        std::string tried;
        const std::string parentPath = findBeside(path, written, &tried);
        if (parentPath.empty()) {
            why = fmt::format("{}: backing file {} is missing (looked for {})", path, written, tried);
            return false;
        }
        Chain parent;
        if (!openChain(parentPath, depth + 1, parent, why))
            return false;
        if (libqcow_file_set_parent_file(file.get(), parent.file.get(), &error) != 1) {
            why = fmt::format("{}: backing file {} does not fit: {}", path, parentPath, errorText(error));
            return false;
        }
        for (File &f : parent.parents)
            chain.parents.push_back(std::move(f));
        chain.parents.push_back(std::move(parent.file));
    }
    chain.file = std::move(file);
    return true;
}

class QcowSource : public ContainerSource {
public:
    QcowSource(Chain chain, std::string path, std::int64_t size)
        : chain_(std::move(chain)), path_(std::move(path)), size_(size) {}
    std::int64_t size() const override { return size_; }
    std::string describe() const override { return "QCOW " + path_; }
    std::string format() const override {
        return chain_.version ? fmt::format("QCOW{}", chain_.version == 1 ? "" : std::to_string(chain_.version)) : "QCOW";
    }
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        std::lock_guard lock(mutex_);
        return readInPieces(out, offset, describe(), [&](std::byte *to, std::size_t n, std::int64_t at, std::string &why) {
            libqcow_error_t *error = nullptr;
            const ssize_t got = libqcow_file_read_buffer_at_offset(chain_.file.get(), to, n, at, &error);
            if (got < 0)
                why = errorText(error);
            return static_cast<std::int64_t>(got);
        });
    }

private:
    mutable std::mutex mutex_; // a libqcow file takes one read at a time
    Chain chain_;
    std::string path_;
    std::int64_t size_;
};

} // namespace

std::shared_ptr<const ContainerSource> openQcow(const std::string &path, std::string *why) {
    Chain chain;
    std::string reason;
    if (!openChain(path, 0, chain, reason)) {
        if (why)
            *why = reason;
        return nullptr;
    }
    size64_t media = 0;
    libqcow_error_t *error = nullptr;
    if (libqcow_file_get_media_size(chain.file.get(), &media, &error) != 1 ||
        media > static_cast<size64_t>(std::numeric_limits<std::int64_t>::max())) {
        if (why)
            *why = fmt::format("{}: media size unknown: {}", path, errorText(error));
        return nullptr;
    }
    return std::make_shared<QcowSource>(std::move(chain), path, static_cast<std::int64_t>(media));
}

} // namespace ks::containers
