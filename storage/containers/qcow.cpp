// qcow and qcow2 (compressed clusters, backing files) through libqcow.
#include "storage/containers/chain.h"

#include <fmt/format.h>
#include <libqcow.h>

namespace ks::containers {

namespace {

struct Qcow {
    using Raw = libqcow_file_t;
    using Error = libqcow_error_t;
    static constexpr const char *kParent = "backing file";
    static constexpr const char *kParents = "backing files";
    static constexpr int kRead = LIBQCOW_OPEN_READ;
    static constexpr auto initialize = libqcow_file_initialize;
    static constexpr auto openFile = libqcow_file_open;
    static constexpr auto close = libqcow_file_close;
    static constexpr auto release = libqcow_file_free;
    static constexpr auto errorSprint = libqcow_error_sprint;
    static constexpr auto errorFree = libqcow_error_free;
    static constexpr auto setParent = libqcow_file_set_parent_file;
    static constexpr auto read = libqcow_file_read_buffer_at_offset;
    static constexpr auto mediaSize = libqcow_file_get_media_size;
    static std::uint32_t sectorSize(Raw *) { return 512; }
    static bool inspect(const std::string &path, Raw *file, Link &link, std::string &why);
};

bool Qcow::inspect(const std::string &path, libqcow_file_t *file, Link &link, std::string &why) {
    libqcow_error_t *error = nullptr;
    std::uint32_t method = LIBQCOW_ENCRYPTION_METHOD_NONE;
    libqcow_file_get_encryption_method(file, &method, nullptr);
    if (method != LIBQCOW_ENCRYPTION_METHOD_NONE) {
        why = fmt::format("{}: encrypted (method {}); no key is asked for", path, method);
        return false;
    }
    std::uint32_t version = 0;
    libqcow_file_get_format_version(file, &version, nullptr);
    link.format = version > 1 ? fmt::format("QCOW{}", version) : "QCOW";
    std::size_t nameSize = 0;
    if (libqcow_file_get_utf8_backing_filename_size(file, &nameSize, nullptr) == 1 && nameSize > 1) {
        std::vector<std::uint8_t> name(nameSize + 1, 0);
        if (libqcow_file_get_utf8_backing_filename(file, name.data(), name.size(), &error) != 1) {
            why = fmt::format("{}: backing file name unreadable: {}", path, libraryError<Qcow>(error));
            return false;
        }
        link.parentName = reinterpret_cast<const char *>(name.data());
    }
    return true;
}

} // namespace

std::shared_ptr<const ContainerSource> openQcow(const std::string &path, std::string *why) {
    return openChained<Qcow>(path, why);
}

} // namespace ks::containers
