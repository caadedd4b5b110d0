#include "storage/containers/container.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

namespace ks {

namespace {

bool startsWith(const std::array<std::byte, 512> &head, std::size_t have, const char *magic, std::size_t length) {
    return have >= length && std::memcmp(head.data(), magic, length) == 0;
}

} // namespace

ContainerFormat sniffContainer(const ByteSource &file) {
    std::array<std::byte, 512> head{};
    const std::size_t have = readChecked(file, head, 0).bytes;
    if (startsWith(head, have, "EVF\x09\x0d\x0a\xff\x00", 8) || startsWith(head, have, "EVF2\x0d\x0a\x81\x00", 8))
        return ContainerFormat::Ewf;
    if (startsWith(head, have, "KDMV", 4) || startsWith(head, have, "COWD", 4) ||
        startsWith(head, have, "# Disk DescriptorFile", 21))
        return ContainerFormat::Vmdk;
    if (startsWith(head, have, "vhdxfile", 8))
        return ContainerFormat::Vhdx;
    if (startsWith(head, have, "QFI\xfb", 4))
        return ContainerFormat::Qcow;
    // A VHD ends in its footer (a dynamic one also starts with a copy); the
    // oldest writers left the footer 511 bytes long.
    const std::int64_t size = file.size();
    for (std::int64_t footer : {512, 511}) {
        if (size < footer)
            continue;
        std::array<std::byte, 8> cookie{};
        if (readChecked(file, cookie, size - footer).bytes == cookie.size() &&
            std::memcmp(cookie.data(), "conectix", 8) == 0)
            return ContainerFormat::Vhd;
    }
    return ContainerFormat::Raw;
}

const char *containerName(ContainerFormat format) {
    switch (format) {
    case ContainerFormat::Raw: return "";
    case ContainerFormat::Ewf: return "EWF";
    case ContainerFormat::Vmdk: return "VMDK";
    case ContainerFormat::Vhd: return "VHD";
    case ContainerFormat::Vhdx: return "VHDX";
    case ContainerFormat::Qcow: return "QCOW";
    }
    return "";
}

bool containerSupported(ContainerFormat format) {
    switch (format) {
    case ContainerFormat::Raw: return true;
#ifdef KEELSTONE_HAVE_EWF
    case ContainerFormat::Ewf: return true;
#endif
#ifdef KEELSTONE_HAVE_VMDK
    case ContainerFormat::Vmdk: return true;
#endif
#ifdef KEELSTONE_HAVE_VHDI
    case ContainerFormat::Vhd:
    case ContainerFormat::Vhdx: return true;
#endif
#ifdef KEELSTONE_HAVE_QCOW
    case ContainerFormat::Qcow: return true;
#endif
    default: return false;
    }
}

std::shared_ptr<const ContainerSource> openContainer(const std::string &path, ContainerFormat format,
                                                     std::string *why) {
    std::string reason;
    std::shared_ptr<const ContainerSource> source;
    switch (format) {
    case ContainerFormat::Raw:
        reason = "not a container";
        break;
#ifdef KEELSTONE_HAVE_EWF
    case ContainerFormat::Ewf: source = containers::openEwf(path, &reason); break;
#endif
    case ContainerFormat::Vmdk:
        // Plain hosted sparse disks by our own reader; the others below.
        source = containers::openVmdkSparse(path, &reason);
        if (source || !reason.empty())
            break;
#ifdef KEELSTONE_HAVE_VMDK
        source = containers::openVmdk(path, &reason);
#else
        reason = fmt::format("{}: a VMDK with compressed grains, flat or snapshot extents, and this build reads none", path);
#endif
        break;
    case ContainerFormat::Vhd:
        // Dynamic disks by our own reader; fixed and differencing ones below.
        source = containers::openVhdDynamic(path, &reason);
        if (source || !reason.empty())
            break;
#ifdef KEELSTONE_HAVE_VHDI
        [[fallthrough]];
    case ContainerFormat::Vhdx: source = containers::openVhdi(path, &reason); break;
#else
        reason = fmt::format("{}: a VHD that is not dynamic, and this build reads no others", path);
        break;
#endif
    case ContainerFormat::Qcow:
        // Plain qcow2 by our own reader; compressed and unusual ones below.
        source = containers::openQcow2Plain(path, &reason);
        if (source || !reason.empty())
            break;
#ifdef KEELSTONE_HAVE_QCOW
        source = containers::openQcow(path, &reason);
#else
        reason = fmt::format("{}: a qcow image with compressed clusters or unusual features, and this build reads none",
                             path);
#endif
        break;
    default:
        reason = fmt::format("{}: a {} container, and this build reads none", path, containerName(format));
        break;
    }
    if (!source && why)
        *why = reason;
    return source;
}

std::shared_ptr<const ByteSource> openByContent(const std::string &path, std::string *why,
                                                const ContainerOpener &open) {
    std::shared_ptr<FileSource> file = FileSource::open(path, why);
    if (!file)
        return nullptr;
    const ContainerFormat format = sniffContainer(*file);
    if (format == ContainerFormat::Raw)
        return file;
    file.reset();
    return open(path, format, why);
}

namespace containers {

std::string findBeside(const std::string &container, const std::string &name, std::string *tried) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(container).parent_path();
    std::vector<fs::path> candidates;
    fs::path written(name);
    candidates.push_back(written.is_absolute() ? written : folder / written);
    // Windows writers store "C:\dir\parent.vhd": its last part, beside us.
    const std::size_t cut = name.find_last_of("/\\");
    const std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
    if (!last.empty() && folder / last != candidates.front())
        candidates.push_back(folder / last);
    std::string list;
    for (const fs::path &candidate : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) || fs::is_block_file(candidate, ec))
            return candidate.lexically_normal().string();
        list += (list.empty() ? "" : ", ") + candidate.lexically_normal().string();
    }
    if (tried)
        *tried = list;
    return {};
}

} // namespace containers
} // namespace ks
