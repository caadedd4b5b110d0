// VHD (fixed, dynamic, differencing) and VHDX through libvhdi.
#include "storage/containers/chain.h"

#include <fmt/format.h>
#include <libvhdi.h>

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

struct Vhdi {
    using Error = libvhdi_error_t;
    using Handle = File;
    static constexpr const char *kParent = "parent";
    static constexpr const char *kParents = "parent disks";
    static std::string errorText(Error *&error) { return containers::errorText(error); }
    static Handle open(const std::string &path, Link &link, std::string &why);
    static int setParent(libvhdi_file_t *child, libvhdi_file_t *parent, Error **error) {
        return libvhdi_file_set_parent_file(child, parent, error);
    }
    static ssize_t read(libvhdi_file_t *file, void *to, std::size_t n, std::int64_t at, Error **error) {
        return libvhdi_file_read_buffer_at_offset(file, to, n, at, error);
    }
    static int mediaSize(libvhdi_file_t *file, std::uint64_t *size, Error **error) {
        size64_t media = 0;
        const int ok = libvhdi_file_get_media_size(file, &media, error);
        *size = media;
        return ok;
    }
    static std::uint32_t sectorSize(libvhdi_file_t *file) {
        std::uint32_t bytes = 512;
        if (libvhdi_file_get_bytes_per_sector(file, &bytes, nullptr) != 1 || bytes == 0)
            bytes = 512;
        return bytes;
    }
};

File Vhdi::open(const std::string &path, Link &link, std::string &why) {
    libvhdi_error_t *error = nullptr;
    libvhdi_file_t *raw = nullptr;
    if (libvhdi_file_initialize(&raw, &error) != 1) {
        why = fmt::format("{}: {}", path, errorText(error));
        return nullptr;
    }
    File file(raw);
    if (libvhdi_file_open(file.get(), path.c_str(), LIBVHDI_OPEN_READ, &error) != 1) {
        why = fmt::format("{}: {}", path, errorText(error));
        return nullptr;
    }
    int fileType = 0;
    std::uint32_t diskType = 0;
    libvhdi_file_get_file_type(file.get(), &fileType, nullptr);
    libvhdi_file_get_disk_type(file.get(), &diskType, nullptr);
    const char *kind = diskType == LIBVHDI_DISK_TYPE_FIXED          ? "fixed"
                       : diskType == LIBVHDI_DISK_TYPE_DYNAMIC      ? "dynamic"
                       : diskType == LIBVHDI_DISK_TYPE_DIFFERENTIAL ? "differencing"
                                                                    : "";
    link.format = fmt::format("{}{}{}", fileType == LIBVHDI_FILE_TYPE_VHDX ? "VHDX" : "VHD", *kind ? " " : "", kind);
    if (diskType == LIBVHDI_DISK_TYPE_DIFFERENTIAL) {
        std::uint8_t name[4096] = {};
        if (libvhdi_file_get_utf8_parent_filename(file.get(), name, sizeof name, &error) != 1) {
            why = fmt::format("{}: a differencing disk without the name of its parent: {}", path, errorText(error));
            return nullptr;
        }
        link.parentName = reinterpret_cast<const char *>(name);
    }
    return file;
}

} // namespace

std::shared_ptr<const ContainerSource> openVhdi(const std::string &path, std::string *why) {
    return openChained<Vhdi>(path, why);
}

} // namespace ks::containers
