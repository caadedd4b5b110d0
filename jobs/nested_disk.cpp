/*
 * Opens a file that lies inside a mounted volume or a guest file system as a Device and runs the
 * partition analysis on it. For a guest file, a callback turns each file name the virtual disk
 * asks for into a byte source, and that source reads through the guest file system. A failed open
 * gives no device and leaves the reason in why.
 */
#include "jobs/nested_disk.h"

#include "partitions/analyse.h"
#include "storage/extent_chain.h"
#include "vmfs/volume_disk.h"

#include <algorithm>
#include <fmt/format.h>

namespace ks {

namespace {

// The bytes of one guest file, read through the guest reader.
class GuestFileSource : public ByteSource {
public:
    GuestFileSource(std::shared_ptr<GuestFileSystem> fs, GuestEntry file, std::string name)
        : fs_(std::move(fs)), file_(std::move(file)), name_(std::move(name)) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(file_.size); }
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        ReadResult result;
        // An offset outside the file gives zero bytes and no error.
        if (offset < 0 || offset >= size())
            return result;
        // Cuts the request at the file's end: 4096 bytes asked at offset 1000 of a 1500-byte file
        // become 500.
        const auto wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(out.size(), file_.size - static_cast<std::uint64_t>(offset)));
        // One read may bring less than asked, so reading goes on until wanted is met. On a failure
        // result.bytes still tells how much of out was filled before it.
        while (result.bytes < wanted) {
            const std::uint64_t at = static_cast<std::uint64_t>(offset) + result.bytes;
            const std::int64_t got = fs_->read(file_, at, out.data() + result.bytes, wanted - result.bytes);
            // Short of the file's size is a failure too: the size is the disk's.
            if (got <= 0) {
                result.error = std::errc::io_error;
                result.why = fmt::format("{}: the guest file could not be read at offset {}", name_, at);
                return result;
            }
            result.bytes += static_cast<std::size_t>(got);
        }
        return result;
    }
    std::string describe() const override { return name_; }

private:
    // Shared ownership keeps the file system alive as long as a source reads from it.
    std::shared_ptr<GuestFileSystem> fs_;
    GuestEntry file_;
    std::string name_;
};

} // namespace

std::string nestedDiskName(const Device &outer, const Partition &partition, const std::string &volumePath) {
    return outer.displayName + "@" + partition.name + "!" + volumePath;
}

std::optional<Device> openNestedDisk(std::shared_ptr<VmfsVolume> volume, const std::string &volumePath,
                                     const std::string &name, std::string &why) {
    std::optional<Device> device = openVolumeFile(std::move(volume), volumePath, name, why);
    if (!device)
        return std::nullopt;
    OpenDevice open(*device);
    analyseDevice(*device, open.handle());
    return device;
}

std::optional<Device> openGuestDisk(std::shared_ptr<GuestFileSystem> fs, const Device &fsDevice,
                                    const std::string &guestPath, const std::string &name, std::string &why) {
    const std::vector<std::string> parts = splitGuestPath(guestPath);
    // A path without parts is looked up as "/". A folder or a missing entry ends the call before
    // parts.back() below, which needs at least one part.
    std::optional<GuestEntry> file = parts.empty() ? fs->find("/") : fs->find(guestPath);
    if (!file || file->folder) {
        why = fmt::format("{}: {}", guestPath, file ? "is not a file" : "no such file in the guest file system");
        return std::nullopt;
    }
    // Extents and parents are looked for next to the file, in its folder.
    std::string folderPath;
    // Joins all parts but the last: "/images/disk.vmdk" gives "/images", and a file in the root
    // gives an empty text, so adding "/" and a name fits both.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        folderPath += "/" + parts[i];
    ExtentOpener open = [&](const std::string &extent, std::string *reason) -> std::shared_ptr<const ByteSource> {
        std::optional<GuestEntry> found;
        // The disk's own name reuses the entry found above. Another name is looked up only when it
        // has no '/', which keeps the search to this one folder.
        if (extent == parts.back())
            found = file;
        else if (extent.find('/') == std::string::npos)
            found = fs->find(folderPath + "/" + extent);
        if (!found || found->folder) {
            *reason = fmt::format("no file {} in {}", extent, folderPath.empty() ? "/" : folderPath);
            return nullptr;
        }
        if (!found->metaError.empty()) {
            *reason = fmt::format("{} cannot be read: {}", extent, found->metaError);
            return nullptr;
        }
        return std::make_shared<GuestFileSource>(fs, *found, folderPath + "/" + extent);
    };
    std::shared_ptr<const ByteSource> disk = openVirtualDisk(parts.back(), open, &why);
    if (!disk)
        return std::nullopt;
    Device device = nestedDiskDevice(std::move(disk), name, &fsDevice);
    OpenDevice opened(device);
    analyseDevice(device, opened.handle());
    return device;
}

} // namespace ks
