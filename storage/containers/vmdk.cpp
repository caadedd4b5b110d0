// VMDK (sparse, stream-optimised, split, descriptor with flat or sparse
// extents, and child disks with their parents) through libvmdk.
#include "storage/containers/container.h"

#include <filesystem>
#include <fmt/format.h>
#include <libvmdk.h>
#include <mutex>

namespace ks::containers {

namespace {

std::string errorText(libvmdk_error_t *&error) { return takeError(error, libvmdk_error_sprint, libvmdk_error_free); }

struct HandleFree {
    void operator()(libvmdk_handle_t *handle) const {
        libvmdk_handle_close(handle, nullptr);
        libvmdk_handle_free(&handle, nullptr);
    }
};
using Handle = std::unique_ptr<libvmdk_handle_t, HandleFree>;

const char *diskTypeName(int type) {
    switch (type) {
    case LIBVMDK_DISK_TYPE_2GB_EXTENT_FLAT: return "twoGbMaxExtentFlat";
    case LIBVMDK_DISK_TYPE_2GB_EXTENT_SPARSE: return "twoGbMaxExtentSparse";
    case LIBVMDK_DISK_TYPE_CUSTOM: return "custom";
    case LIBVMDK_DISK_TYPE_DEVICE: return "fullDevice";
    case LIBVMDK_DISK_TYPE_DEVICE_PARITIONED: return "partitionedDevice";
    case LIBVMDK_DISK_TYPE_MONOLITHIC_FLAT: return "monolithicFlat";
    case LIBVMDK_DISK_TYPE_MONOLITHIC_SPARSE: return "monolithicSparse";
    case LIBVMDK_DISK_TYPE_STREAM_OPTIMIZED: return "streamOptimized";
    case LIBVMDK_DISK_TYPE_VMFS_FLAT: return "vmfs";
    case LIBVMDK_DISK_TYPE_VMFS_FLAT_PRE_ALLOCATED: return "vmfsPreallocated";
    case LIBVMDK_DISK_TYPE_VMFS_FLAT_ZEROED: return "vmfsEagerZeroedThick";
    case LIBVMDK_DISK_TYPE_VMFS_RAW: return "vmfsRaw";
    case LIBVMDK_DISK_TYPE_VMFS_RDM: return "vmfsRawDeviceMap";
    case LIBVMDK_DISK_TYPE_VMFS_RDMP: return "vmfsPassthroughRawDeviceMap";
    case LIBVMDK_DISK_TYPE_VMFS_SPARSE: return "vmfsSparse";
    case LIBVMDK_DISK_TYPE_VMFS_SPARSE_THIN: return "vmfsThin";
    default: return "";
    }
}

// An open disk and, behind it, the chain of parents it reads through; the
// parents are declared first so they outlive the child.
struct Chain {
    std::vector<Handle> parents; // farthest first
    Handle handle;
    std::string type;
    Chain() = default;
    Chain(Chain &&) = default;
    Chain &operator=(Chain &&) = default;
    ~Chain() {
        handle.reset();
        while (!parents.empty())
            parents.pop_back();
    }
};

bool openChain(const std::string &path, int depth, Chain &chain, std::string &why) {
    if (depth > kMaxParents) {
        why = fmt::format("{}: more than {} parent disks", path, kMaxParents);
        return false;
    }
    libvmdk_error_t *error = nullptr;
    libvmdk_handle_t *raw = nullptr;
    if (libvmdk_handle_initialize(&raw, &error) != 1) {
        why = fmt::format("{}: {}", path, errorText(error));
        return false;
    }
    Handle handle(raw);
    if (libvmdk_handle_open(handle.get(), path.c_str(), LIBVMDK_OPEN_READ, &error) != 1) {
        why = fmt::format("{}: {}", path, errorText(error));
        return false;
    }
    // Extents are named relative to the descriptor; name a missing one.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    int extents = 0;
    libvmdk_handle_get_number_of_extents(handle.get(), &extents, nullptr);
    for (int i = 0; i < extents; ++i) {
        libvmdk_extent_descriptor_t *extent = nullptr;
        if (libvmdk_handle_get_extent_descriptor(handle.get(), i, &extent, nullptr) != 1)
            continue;
        std::uint8_t name[4096] = {};
        const bool named = libvmdk_extent_descriptor_get_utf8_filename(extent, name, sizeof name, nullptr) == 1;
        libvmdk_extent_descriptor_free(&extent, nullptr);
        std::string tried;
        if (named && findBeside(path, reinterpret_cast<const char *>(name), &tried).empty()) {
            why = fmt::format("{}: extent {} is missing (looked for {})", path, reinterpret_cast<const char *>(name), tried);
            return false;
        }
    }
    if (libvmdk_handle_set_extent_data_files_path(handle.get(), folder.c_str(), folder.size(), &error) != 1 ||
        libvmdk_handle_open_extent_data_files(handle.get(), &error) != 1) {
        why = fmt::format("{}: extents cannot be opened: {}", path, errorText(error));
        return false;
    }
    int type = 0;
    if (libvmdk_handle_get_disk_type(handle.get(), &type, nullptr) == 1)
        chain.type = diskTypeName(type);

    std::uint32_t parentId = 0xFFFFFFFF;
    if (libvmdk_handle_get_parent_content_identifier(handle.get(), &parentId, nullptr) == 1 && parentId != 0xFFFFFFFF) {
        std::uint8_t name[4096] = {};
        if (libvmdk_handle_get_utf8_parent_filename(handle.get(), name, sizeof name, &error) != 1) {
            why = fmt::format("{}: a child disk without the name of its parent: {}", path, errorText(error));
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
        if (libvmdk_handle_set_parent_handle(handle.get(), parent.handle.get(), &error) != 1) {
            why = fmt::format("{}: parent {} does not fit: {}", path, parentPath, errorText(error));
            return false;
        }
        for (Handle &h : parent.parents)
            chain.parents.push_back(std::move(h));
        chain.parents.push_back(std::move(parent.handle));
    }
    chain.handle = std::move(handle);
    return true;
}

class VmdkSource : public ContainerSource {
public:
    VmdkSource(Chain chain, std::string path, std::int64_t size)
        : chain_(std::move(chain)), path_(std::move(path)), size_(size) {}
    std::int64_t size() const override { return size_; }
    std::string describe() const override { return "VMDK " + path_; }
    std::string format() const override { return chain_.type.empty() ? "VMDK" : "VMDK " + chain_.type; }
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        std::lock_guard lock(mutex_);
        return readInPieces(out, offset, describe(), [&](std::byte *to, std::size_t n, std::int64_t at, std::string &why) {
            libvmdk_error_t *error = nullptr;
            const ssize_t got = libvmdk_handle_read_buffer_at_offset(chain_.handle.get(), to, n, at, &error);
            if (got < 0)
                why = errorText(error);
            return static_cast<std::int64_t>(got);
        });
    }

private:
    mutable std::mutex mutex_; // a libvmdk handle takes one read at a time
    Chain chain_;
    std::string path_;
    std::int64_t size_;
};

} // namespace

std::shared_ptr<const ContainerSource> openVmdk(const std::string &path, std::string *why) {
    Chain chain;
    std::string reason;
    if (!openChain(path, 0, chain, reason)) {
        if (why)
            *why = reason;
        return nullptr;
    }
    size64_t media = 0;
    libvmdk_error_t *error = nullptr;
    if (libvmdk_handle_get_media_size(chain.handle.get(), &media, &error) != 1 ||
        media > static_cast<size64_t>(std::numeric_limits<std::int64_t>::max())) {
        if (why)
            *why = fmt::format("{}: media size unknown: {}", path, errorText(error));
        return nullptr;
    }
    return std::make_shared<VmdkSource>(std::move(chain), path, static_cast<std::int64_t>(media));
}

} // namespace ks::containers
