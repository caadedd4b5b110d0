// Guest file systems (NTFS, FAT, exFAT, ext2/3/4, HFS+, ISO 9660 and the
// rest the packaged Sleuth Kit reads) over our own device reader. The library
// sees a partition through its external-image hook, so a file system can sit
// on any source a Device can read: a disk, an image, a RAID, a container or a
// file of a VMFS volume.
#pragma once

#include "base/log.h"
#include "storage/device.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

// One name of a guest folder. A named data stream of an NTFS file is an
// entry of its own, "file:stream", next to the file.
struct GuestEntry {
    std::string name;
    std::uint64_t inode = 0;     // metadata address
    bool folder = false;
    bool deleted = false;        // the name is not allocated any more
    bool stream = false;         // a named data stream
    std::uint32_t attrType = 0;  // stream: attribute type and id
    std::uint16_t attrId = 0;
    std::uint64_t size = 0;
    std::int64_t modifyTime = 0;
    std::int64_t accessTime = 0;
    std::int64_t changeTime = 0;
    std::int64_t createTime = 0;
    std::uint32_t mode = 0;
    // Why the name's metadata (inode, MFT record) could not be loaded; empty
    // when it was. Such an entry has no size or times and cannot be read.
    std::string metaError;
};

// A folder's entries. partial: a device read failed while the folder was
// read, so names may be missing (a line saying so is logged).
struct GuestListing {
    std::vector<GuestEntry> entries;
    bool partial = false;
};

// A file system opened on one partition of a device. The library keeps
// per-handle state, so every call takes the object's lock: several threads
// may share one object.
class GuestFileSystem {
public:
    ~GuestFileSystem();
    GuestFileSystem(const GuestFileSystem &) = delete;
    GuestFileSystem &operator=(const GuestFileSystem &) = delete;

    // Opens the file system of the partition (its bytes from startOffset for
    // sizeBytes); nullptr with why set when nothing readable is there. The
    // device must outlive the object.
    static std::unique_ptr<GuestFileSystem> open(Device &device, const Partition &partition, LogSink *log,
                                                 std::string &why);

    // "NTFS", "FAT32", "ext4", ...
    std::string typeName() const;
    const std::string &displayName() const;
    LogSink *log() const;
    // Sends the object's log lines to log from now on; the sink used before.
    LogSink *setLog(LogSink *log);

    GuestEntry root() const;
    // The entries of a folder, "." and ".." left out; nothing when the
    // folder cannot be read (logged).
    std::optional<GuestListing> list(const GuestEntry &folder);
    // A guest path ("/Users/a/b.txt", "/" the root); an allocated name wins
    // over a deleted one of the same spelling.
    std::optional<GuestEntry> find(const std::string &path);

    // Reads up to n bytes at offset; the count read (0 at or past the end),
    // or -1 after logging why.
    std::int64_t read(const GuestEntry &file, std::uint64_t offset, void *out, std::size_t n);

    struct Impl;

private:
    explicit GuestFileSystem(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The names of a guest path ("/Users//a/./b.txt": Users, a, b.txt).
std::vector<std::string> splitGuestPath(std::string_view path);

// The partitions a guest reader is tried on: everything but VMFS and the
// kinds no guest file system uses.
bool mayHoldGuestFileSystem(const Partition &partition);

} // namespace ks
