// VMDK (sparse, stream-optimised, split, descriptor with flat or sparse
// extents, and child disks with their parents) through libvmdk.
#include "storage/containers/chain.h"

#include <filesystem>
#include <fmt/format.h>
#include <libvmdk.h>

namespace ks::containers {

namespace {

// Binds libvmdk to the shared chain opener, much as a set of static members handed to openChained
// by openVmdk. The work specific to the format is in inspect, which takes an opened handle, finds
// each named extent on disk, has the library open them, and then records the format and any parent
// name in the Link. The function here turns the library's disk type into the createType word used
// in that format, or an empty string for a type it does not list.
const char *diskTypeName(int type) {
    switch (type) {
    case LIBVMDK_DISK_TYPE_2GB_EXTENT_FLAT: return "twoGbMaxExtentFlat";
    case LIBVMDK_DISK_TYPE_2GB_EXTENT_SPARSE: return "twoGbMaxExtentSparse";
    case LIBVMDK_DISK_TYPE_CUSTOM: return "custom";
    case LIBVMDK_DISK_TYPE_DEVICE: return "fullDevice";
    // PARITIONED is how libvmdk's own constant is spelled; correcting it here would not compile.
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

struct Vmdk {
    using Raw = libvmdk_handle_t;
    using Error = libvmdk_error_t;
    static constexpr const char *kParent = "parent";
    static constexpr const char *kParents = "parent disks";
    static constexpr int kRead = LIBVMDK_OPEN_READ;
    static constexpr auto initialize = libvmdk_handle_initialize;
    static constexpr auto openFile = libvmdk_handle_open;
    static constexpr auto close = libvmdk_handle_close;
    static constexpr auto release = libvmdk_handle_free;
    static constexpr auto errorSprint = libvmdk_error_sprint;
    static constexpr auto errorFree = libvmdk_error_free;
    static constexpr auto setParent = libvmdk_handle_set_parent_handle;
    static constexpr auto read = libvmdk_handle_read_buffer_at_offset;
    static constexpr auto mediaSize = libvmdk_handle_get_media_size;
    // VMDK counts in sectors of 512 bytes, so the handle is not consulted.
    static std::uint32_t sectorSize(Raw *) { return 512; }
    static bool inspect(const std::string &path, Raw *handle, Link &link, std::string &why);
};

bool Vmdk::inspect(const std::string &path, libvmdk_handle_t *handle, Link &link, std::string &why) {
    libvmdk_error_t *error = nullptr;
    // Extents are named relative to the descriptor; name a missing one.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // Starting from 0 makes the loop a no-op when no count is delivered; the open after it still
    // decides whether the disk is usable.
    int extents = 0;
    libvmdk_handle_get_number_of_extents(handle, &extents, nullptr);
    for (int i = 0; i < extents; ++i) {
        libvmdk_extent_descriptor_t *extent = nullptr;
        // An extent whose descriptor or name cannot be read is passed over here, since this loop
        // only looks for missing files.
        if (libvmdk_handle_get_extent_descriptor(handle, i, &extent, nullptr) != 1)
            continue;
        std::uint8_t name[4096] = {};
        const bool named = libvmdk_extent_descriptor_get_utf8_filename(extent, name, sizeof name, nullptr) == 1;
        // Freed before named is tested, so both outcomes release it; name is a separate buffer and
        // stays valid.
        libvmdk_extent_descriptor_free(&extent, nullptr);
        if (!named)
            continue;
        std::string tried;
        const std::string found = findBeside(path, reinterpret_cast<const char *>(name), &tried);
        if (found.empty()) {
            why = fmt::format("{}: extent {} is missing (looked for {})", path, reinterpret_cast<const char *>(name), tried);
            return false;
        }
        // A monolithic sparse disk names itself as its extent, so its own path is kept out of the
        // list of further files.
        if (found != path)
            link.files.push_back(found);
    }
    // The folder has to be set before the open, because the library resolves the extent names
    // against it. The || stops at the first failure, so error describes the call that failed.
    if (libvmdk_handle_set_extent_data_files_path(handle, folder.c_str(), folder.size(), &error) != 1 ||
        libvmdk_handle_open_extent_data_files(handle, &error) != 1) {
        why = fmt::format("{}: extents cannot be opened: {}", path, libraryError<Vmdk>(error));
        return false;
    }
    int type = 0;
    const char *variant = libvmdk_handle_get_disk_type(handle, &type, nullptr) == 1 ? diskTypeName(type) : "";
    // A stream-optimised disk becomes "VMDK streamOptimized"; a failed query or an unlisted type
    // leaves just "VMDK".
    link.format = *variant ? fmt::format("VMDK {}", variant) : "VMDK";

    // A parent content identifier of 0xFFFFFFFF is the format's mark for a disk without a parent.
    // A failed query is treated the same way, so parentName is then left untouched and the disk
    // counts as a base.
    std::uint32_t parentId = 0xFFFFFFFF;
    if (libvmdk_handle_get_parent_content_identifier(handle, &parentId, nullptr) == 1 && parentId != 0xFFFFFFFF) {
        std::uint8_t name[4096] = {};
        // From here the disk is known to be a child, so a missing name is an error: its unwritten
        // grains could not be resolved without the parent.
        if (libvmdk_handle_get_utf8_parent_filename(handle, name, sizeof name, &error) != 1) {
            why = fmt::format("{}: a child disk without the name of its parent: {}", path, libraryError<Vmdk>(error));
            return false;
        }
        link.parentName = reinterpret_cast<const char *>(name);
    }
    return true;
}

} // namespace

std::shared_ptr<const ContainerSource> openVmdk(const std::string &path, std::string *why) {
    return openChained<Vmdk>(path, why);
}

} // namespace ks::containers
