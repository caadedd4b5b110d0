#include "vmfs/volume_disk.h"

#include "storage/extent_chain.h"
#include "storage/vmdk_descriptor.h"
#include "vmfs/contents.h"
#include "vmfs/paths.h"

#include <algorithm>
#include <fmt/format.h>

namespace ks {

VolumeReader::VolumeReader(std::shared_ptr<VmfsVolume> volume)
    : volume_(std::move(volume)), open_(*volume_->device) {}

bool VolumeReader::read(const VmfsFileEntry &entry, std::uint64_t offset, std::uint8_t *out, std::uint32_t n) {
    std::lock_guard guard(lock_);
    return readEntryPiece(*volume_, open_.handle(), entry, offset, out, n);
}

VmfsFileSource::VmfsFileSource(std::shared_ptr<VolumeReader> reader, const VmfsFileEntry &entry, std::string name)
    : reader_(std::move(reader)), entry_(entry), name_(std::move(name)) {
    entry_.children.clear();
}

ReadResult VmfsFileSource::readAt(std::span<std::byte> out, std::int64_t offset) const {
    ReadResult result;
    if (offset < 0 || offset >= size())
        return result;
    const auto end = static_cast<std::uint64_t>(offset) +
                     std::min<std::uint64_t>(out.size(), entry_.size - static_cast<std::uint64_t>(offset));
    auto *to = reinterpret_cast<std::uint8_t *>(out.data());
    for (auto at = static_cast<std::uint64_t>(offset); at < end;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - at, kCopyPiece));
        if (!reader_->read(entry_, at, to + result.bytes, n)) {
            result.error = std::errc::io_error;
            result.why = fmt::format("{}: the volume read failed at offset {}", name_, at);
            return result;
        }
        result.bytes += n;
        at += n;
    }
    return result;
}

std::optional<Device> openVolumeFile(std::shared_ptr<VmfsVolume> volume, const std::string &path,
                                     const std::string &name, std::string &why) {
    const VmfsFileEntry *entry = findEntryByPath(*volume, path);
    if (!entry || entry->kind == kKindDirectory || entry->kind == kKindMetafile) {
        why = fmt::format("{}: {}", path, entry ? "is not a file" : "no such file in the volume");
        return std::nullopt;
    }
    auto reader = std::make_shared<VolumeReader>(volume);
    if (!reader->ok()) {
        why = fmt::format("{} cannot be opened", volume->device->displayName);
        return std::nullopt;
    }
    // Extents and parents are looked for next to the file, in its folder.
    std::vector<std::string> parts = splitVolumePath(path);
    std::string folderPath;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        folderPath += "/" + parts[i];
    const VmfsFileEntry *folder = findEntryByPath(*volume, folderPath);
    ExtentOpener open = [&](const std::string &written, std::string *reason) -> std::shared_ptr<const ByteSource> {
        const std::string file = descriptorFileName(written);
        const VmfsFileEntry *found = nullptr;
        if (file == parts.back())
            found = entry;
        else if (folder)
            for (const VmfsFileEntry *child : folder->children)
                if (child->name == file && child->kind != kKindDirectory) {
                    found = child;
                    break;
                }
        if (!found) {
            *reason = fmt::format("no file {} in {}", file, folderPath);
            return nullptr;
        }
        return std::make_shared<VmfsFileSource>(reader, *found, folderPath + "/" + file);
    };
    std::shared_ptr<const ByteSource> disk = openVirtualDisk(parts.back(), open, &why);
    if (!disk)
        return std::nullopt;
    return nestedDiskDevice(std::move(disk), name, volume->device);
}

} // namespace ks
