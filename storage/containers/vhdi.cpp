// VHD (fixed, dynamic, differencing) and VHDX through libvhdi.
#include "storage/containers/chain.h"

#include <fmt/format.h>
#include <libvhdi.h>

namespace ks::containers {

namespace {

// Binds libvhdi to the shared chain opener: the struct gathers the library's types, constants and
// functions as static members, and openVhdi passes it to openChained as a template argument. For
// one opened file, inspect fills a Link with a readable format and, for a differencing disk only,
// the stored name of its parent. A differencing disk whose parent name cannot be read is refused,
// with the reason in why.
struct Vhdi {
    using Raw = libvhdi_file_t;
    using Error = libvhdi_error_t;
    static constexpr const char *kParent = "parent";
    static constexpr const char *kParents = "parent disks";
    static constexpr int kRead = LIBVHDI_OPEN_READ;
    static constexpr auto initialize = libvhdi_file_initialize;
    static constexpr auto openFile = libvhdi_file_open;
    static constexpr auto close = libvhdi_file_close;
    static constexpr auto release = libvhdi_file_free;
    static constexpr auto errorSprint = libvhdi_error_sprint;
    static constexpr auto errorFree = libvhdi_error_free;
    static constexpr auto setParent = libvhdi_file_set_parent_file;
    static constexpr auto read = libvhdi_file_read_buffer_at_offset;
    static constexpr auto mediaSize = libvhdi_file_get_media_size;
    static std::uint32_t sectorSize(Raw *file) {
        std::uint32_t bytes = 512;
        // A failed query and a reported size of zero both fall back to 512, so the result is never
        // 0.
        if (libvhdi_file_get_bytes_per_sector(file, &bytes, nullptr) != 1 || bytes == 0)
            bytes = 512;
        return bytes;
    }
    static bool inspect(const std::string &path, Raw *file, Link &link, std::string &why);
};

bool Vhdi::inspect(const std::string &path, libvhdi_file_t *file, Link &link, std::string &why) {
    libvhdi_error_t *error = nullptr;
    int fileType = 0;
    std::uint32_t diskType = 0;
    // Neither result is checked, as the types mainly feed the label; a disk type matching none of
    // the constants below gives an empty kind.
    libvhdi_file_get_file_type(file, &fileType, nullptr);
    libvhdi_file_get_disk_type(file, &diskType, nullptr);
    const char *kind = diskType == LIBVHDI_DISK_TYPE_FIXED          ? "fixed"
                       : diskType == LIBVHDI_DISK_TYPE_DYNAMIC      ? "dynamic"
                       : diskType == LIBVHDI_DISK_TYPE_DIFFERENTIAL ? "differencing"
                                                                    : "";
    // The space depends on kind: a dynamic VHDX gives "VHDX dynamic", an unknown disk type plain
    // "VHD" without a trailing blank.
    link.format = fmt::format("{}{}{}", fileType == LIBVHDI_FILE_TYPE_VHDX ? "VHDX" : "VHD", *kind ? " " : "", kind);
    if (diskType == LIBVHDI_DISK_TYPE_DIFFERENTIAL) {
        std::uint8_t name[4096] = {};
        if (libvhdi_file_get_utf8_parent_filename(file, name, sizeof name, &error) != 1) {
            why = fmt::format("{}: a differencing disk without the name of its parent: {}", path, libraryError<Vhdi>(error));
            return false;
        }
        link.parentName = reinterpret_cast<const char *>(name);
    }
    return true;
}

} // namespace

std::shared_ptr<const ContainerSource> openVhdi(const std::string &path, std::string *why) {
    return openChained<Vhdi>(path, why);
}

} // namespace ks::containers
