// The operating-system layer of storage/: every system call the product makes
// on sources lives behind these functions. Nothing here can write: files and
// devices are only ever opened read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ks::os {

using Handle = int;
constexpr Handle kNoHandle = -1;

// The refusal of anything but a regular file or a block device as a source.
inline constexpr const char *kNotDiskOrImage = "not a disk or image file";

// Opens an existing regular file or block device for reading only, without
// waiting: a pipe, socket, folder or character device is refused before any
// read (why: kNotDiskOrImage). kNoHandle on failure, with why set when given.
Handle openRead(const std::string &path, std::string *why = nullptr);
// Reads a whole regular file of at most maxBytes through openRead; false
// with why set (an empty file is read as empty).
bool readSmallFile(const std::string &path, std::size_t maxBytes, std::string &bytes, std::string &why);
void close(Handle handle);
// Reads up to length bytes at an absolute offset; the count read, or -1.
std::int64_t readAt(Handle handle, void *destination, std::uint32_t length, std::int64_t offset);
// Reads consecutive bytes from offset into the pieces in turn with as few
// calls as the system allows; the count read (short when a call came back
// short), or -1.
std::int64_t readScattered(Handle handle, std::span<const std::span<std::byte>> pieces, std::int64_t offset);
// One read of a batch: consecutive bytes from offset into the pieces in turn.
struct BatchRead {
    Handle handle = kNoHandle;
    std::span<const std::span<std::byte>> pieces;
    std::int64_t offset = 0;
    std::int64_t got = -1; // set by readBatch: as readScattered returns it
};
// Runs every read of the batch, on several files if need be, with one system
// call for all of them where the system offers it (io_uring), else one
// scattered read each.
void readBatch(std::span<BatchRead> reads);
// Size of an open regular file or block device; -1 when unknown.
std::int64_t sizeOf(Handle handle);
bool isBlockDevice(const std::string &path);
// True when both paths name the same file or device node (device and inode,
// links followed); false when either cannot be looked at.
bool sameFile(const std::string &a, const std::string &b);
// Text of the last system error.
std::string lastErrorText();

// What the kernel tells about one whole disk.
struct DiskFacts {
    std::string name;       // kernel name, e.g. "sda"
    std::string node;       // device node, e.g. "/dev/sda"
    std::string vendor;     // as the kernel reports it (may be padded)
    std::string product;
    std::string revision;
    std::string serial;
    bool sizeKnown = false;
    std::int64_t sizeBytes = 0;
    bool geometryKnown = false;
    std::uint32_t cylinders = 0;
    std::uint32_t heads = 0;
    std::uint32_t sectorsPerTrack = 0;
    std::string sizeError;       // system text when the size query failed
    std::string geometryError;   // system text when the geometry query failed
};

// Whole disks the kernel lists in /sys/block, in a stable order (partitions,
// RAM disks and empty loop devices are left out).

// What sysfs tells of one whole block device before it is opened.
struct BlockEntry {
    std::string name;
    std::int64_t sectors = -1; // -1 when sysfs does not say
    bool removable = false;
};
// Every entry of /sys/block, unordered and unfiltered.
std::vector<BlockEntry> listBlockEntries();

// One line of /proc/self/mountinfo taken apart: "major:minor", the folder of
// the file system that is mounted ("/" unless a bind mount shows a subfolder),
// the mount point with its octal escapes decoded, and the file-system type
// ("ext4", "fuse.NAME"; empty when the line ends before it).
struct MountInfoLine {
    std::string majorMinor;
    std::string root;
    std::string mountPoint;
    std::string type;
};
std::optional<MountInfoLine> parseMountInfoLine(const std::string &line);
// Raises the read-ahead of the FUSE file system last mounted at mountPoint
// (an absolute path without links) to at least kib KiB, through its sysfs
// entry. The kernel starts every FUSE mount at 128 KiB and lets only root
// change it; false when it was not changed.
bool raiseFuseReadAhead(const std::string &mountPoint, unsigned kib);
// Identification of disk name from sysfs; size and geometry from the open
// device handle through the block-device queries.
DiskFacts describeDisk(const std::string &name, Handle open);

// A mounted file system on a partition of a whole disk.
struct MountedPartition {
    std::string disk;            // kernel name of the whole disk
    std::int64_t startBytes = 0; // partition start on that disk
    std::string mountPoint;
};
std::vector<MountedPartition> listMountedPartitions();

} // namespace ks::os

namespace ks::os {
// True when the descriptor is a terminal (for colours and progress bars).
bool isTerminal(int fd);
} // namespace ks::os
