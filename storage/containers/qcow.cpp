// qcow and qcow2 (compressed clusters, backing files) through libqcow.
#include "storage/containers/chain.h"

#include <fmt/format.h>
#include <libqcow.h>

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

struct Qcow {
    using Error = libqcow_error_t;
    using Handle = File;
    static constexpr const char *kParent = "backing file";
    static constexpr const char *kParents = "backing files";
    static std::string errorText(Error *&error) { return containers::errorText(error); }
    static Handle open(const std::string &path, Link &link, std::string &why);
    static int setParent(libqcow_file_t *child, libqcow_file_t *parent, Error **error) {
        return libqcow_file_set_parent_file(child, parent, error);
    }
    static ssize_t read(libqcow_file_t *file, void *to, std::size_t n, std::int64_t at, Error **error) {
        return libqcow_file_read_buffer_at_offset(file, to, n, at, error);
    }
    static int mediaSize(libqcow_file_t *file, std::uint64_t *size, Error **error) {
        size64_t media = 0;
        const int ok = libqcow_file_get_media_size(file, &media, error);
        *size = media;
        return ok;
    }
    static std::uint32_t sectorSize(libqcow_file_t *) { return 512; }
};

File Qcow::open(const std::string &path, Link &link, std::string &why) {
    libqcow_error_t *error = nullptr;
    libqcow_file_t *raw = nullptr;
    if (libqcow_file_initialize(&raw, &error) != 1) {
        why = fmt::format("{}: {}", path, errorText(error));
        return nullptr;
    }
    File file(raw);
    if (libqcow_file_open(file.get(), path.c_str(), LIBQCOW_OPEN_READ, &error) != 1) {
        why = fmt::format("{}: {}", path, errorText(error));
        return nullptr;
    }
    std::uint32_t method = LIBQCOW_ENCRYPTION_METHOD_NONE;
    libqcow_file_get_encryption_method(file.get(), &method, nullptr);
    if (method != LIBQCOW_ENCRYPTION_METHOD_NONE) {
        why = fmt::format("{}: encrypted (method {}); no key is asked for", path, method);
        return nullptr;
    }
    std::uint32_t version = 0;
    libqcow_file_get_format_version(file.get(), &version, nullptr);
    link.format = version > 1 ? fmt::format("QCOW{}", version) : "QCOW";
    std::size_t nameSize = 0;
    if (libqcow_file_get_utf8_backing_filename_size(file.get(), &nameSize, nullptr) == 1 && nameSize > 1) {
        std::vector<std::uint8_t> name(nameSize + 1, 0);
        if (libqcow_file_get_utf8_backing_filename(file.get(), name.data(), name.size(), &error) != 1) {
            why = fmt::format("{}: backing file name unreadable: {}", path, errorText(error));
            return nullptr;
        }
        link.parentName = reinterpret_cast<const char *>(name.data());
    }
    return file;
}

} // namespace

std::shared_ptr<const ContainerSource> openQcow(const std::string &path, std::string *why) {
    return openChained<Qcow>(path, why);
}

} // namespace ks::containers
