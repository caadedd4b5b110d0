// A file of a mounted VMFS volume as a device: the bytes of one entry read
// through the engine (holes as zeros), or, for a descriptor .vmdk, the
// virtual disk its extents make in the same folder, down its chain of
// snapshot parents.
#pragma once

#include "storage/byte_source.h"
#include "storage/device.h"
#include "vmfs/volume.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ks {

// Engine reads on one volume, one at a time: the engine keeps read caches in
// the volume. Every file source of the volume shares one of these.
class VolumeReader {
public:
    explicit VolumeReader(std::shared_ptr<VmfsVolume> volume);
    bool ok() const { return open_.ok(); }
    VmfsVolume &volume() { return *volume_; }
    // n bytes of the entry at offset; false when they cannot all be read.
    bool read(const VmfsFileEntry &entry, std::uint64_t offset, std::uint8_t *out, std::uint32_t n);

private:
    std::shared_ptr<VmfsVolume> volume_;
    OpenDevice open_;
    std::mutex lock_;
};

class VmfsFileSource : public ByteSource {
public:
    VmfsFileSource(std::shared_ptr<VolumeReader> reader, const VmfsFileEntry &entry, std::string name);
    std::int64_t size() const override { return static_cast<std::int64_t>(entry_.size); }
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override;
    std::string describe() const override { return name_; }

private:
    std::shared_ptr<VolumeReader> reader_;
    VmfsFileEntry entry_;
    std::string name_;
};

// Opens the file at a volume path ("/Root/vm/vm.vmdk") as a device named
// name: not analysed, the caller does that. The volume's device must outlive
// the returned device. Nothing, with why set, when the path names no file or
// the disk's extents or parents cannot be opened.
std::optional<Device> openVolumeFile(std::shared_ptr<VmfsVolume> volume, const std::string &path,
                                     const std::string &name, std::string &why);

} // namespace ks
