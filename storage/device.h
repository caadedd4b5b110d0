// The Device record and the one block reader every analysis goes through.
#pragma once

#include "storage/byte_source.h"
#include "storage/platform.h"
#include "storage/region.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ks {

// What the device is, for display; how it is read follows from source.
enum class DeviceKind : std::uint8_t {
    PhysicalDisk = 0,
    VirtualRaid = 1,
    ImageFile = 2,
    LogicalVolume = 4,
};

// Unit of logical-volume addressing and where its data starts inside an extent.
constexpr std::int64_t segmentSize = 268435456;   // 256 MiB
constexpr std::int64_t lvmDataOffset = 17825792;  // 17 MiB

// Row of a RAID layout; only the row number orders the map.
struct RaidRowKey {
    std::uint16_t row = 0;
    std::uint8_t rebuildMode = 0; // 1: one data member missing, P present
    bool operator<(const RaidRowKey &other) const { return row < other.row; }
};

enum RaidRole : std::uint32_t { kRoleData = 0, kRoleP = 1, kRoleQ = 2 };

struct RaidMember {
    // Opened by content while the RAID is open (a container member reads
    // through its format); shared by every row naming the same path.
    std::shared_ptr<const ByteSource> source;
    // The source's file when it is a plain file: its stripes are read
    // together with the other members' in one batch.
    os::Handle file = os::kNoHandle;
    std::string path;
    std::int64_t size = 0;
    std::uint32_t role = kRoleData;
    std::uint32_t missing = 0;
};

// Column key: data index 0..n-1, then P (members-1) and Q (members).
using RaidRow = std::map<std::uint16_t, RaidMember>;
using RaidRows = std::map<RaidRowKey, RaidRow>;

struct Device;

struct LvSegment {
    os::Handle handle = os::kNoHandle; // member of kind 0 or 2 only
    Device *member = nullptr;          // lives in the device list; not owned
    std::int64_t start = 0;            // VMFS partition start on the member
    std::uint32_t firstSegment = 0;
    std::uint32_t lastSegment = 0;     // inclusive
};

// One 256 MiB segment of a logical volume whose extents carry extent tables:
// where it lies on which extent. Sorted by segment; a segment that no run
// names reads as an error.
struct LvRun {
    std::int64_t segment = 0;  // logical offset / segmentSize
    std::size_t extent = 0;    // index into Device::segments
    std::int64_t physical = 0; // from the extent's partition start
};

struct Device {
    std::string path;
    std::string serial;
    std::string productId;
    std::string vendorId;
    std::string productRevision;
    std::string displayName;
    std::int64_t sizeBytes = 0;
    std::uint32_t cylinders = 0;
    std::uint32_t tracksPerCylinder = 0;
    std::uint32_t sectorsPerTrack = 0;
    std::int32_t bytesPerSector = 512;
    std::uint32_t mapKind = 0; // 0 MBR or none, 1 Apple, 2 GPT
    std::vector<Partition> partitions;
    DeviceKind kind = DeviceKind::PhysicalDisk;
    std::uint32_t raidCycleBytes = 0;
    std::uint32_t raidRowBytes = 0;
    std::uint32_t stripeSize = 0;
    std::int64_t memberStart = 0;
    // When set, the set's size as its metadata states it: reads stop there.
    std::int64_t raidEnd = 0;
    RaidRows raidRows;
    std::vector<LvSegment> segments;
    // When set, segments are placed by these runs and not by each extent's
    // first and last segment.
    std::vector<LvRun> lvRuns;
    // When set, every read goes here, and opening and closing the device do
    // nothing: the source is open for as long as anyone holds it.
    std::shared_ptr<const ByteSource> source;
    // The container format the source decodes ("EWF", "VMDK", ...); empty
    // for a raw file.
    std::string container;
    // A device whose bytes are a file of a volume on another device of the
    // list reads through that device, which must outlive it.
    const Device *readsThrough = nullptr;
};

// The ordered list of all devices; elements never move, so other records may
// point at them.
using DeviceList = std::list<Device>;

struct DeviceHandle {
    os::Handle handle = os::kNoHandle; // kinds 0 and 2 only
    Device *device = nullptr;
};

// Opens (open != 0) or closes (open == 0) what the device needs for reading;
// a device with a source needs nothing.
// Access is accepted for the caller's sake; every open is read-only.
int openDevice(DeviceHandle &handle, std::uint32_t access, int open);
int closeDevice(DeviceHandle &handle);

// Reads length bytes at a byte offset from the start of the device. Returns
// the count placed at destination; 0 means failure. Disks and images may
// return fewer bytes at the end; a RAID read that fails part-way returns the
// bytes already copied.
std::uint32_t readDevice(const DeviceHandle &handle, void *destination, std::uint32_t length,
                         std::int64_t offset);

// One read of a batch: bytes.size() bytes at offset from the start of the device.
struct DevicePiece {
    std::int64_t offset = 0;
    std::span<std::byte> bytes;
};

// Reads every piece as readDevice would; false unless each came whole. A
// plain file or disk takes them all in one batch (one system call where the
// system allows), other devices one read each.
bool readDevicePieces(const DeviceHandle &handle, std::span<const DevicePiece> pieces);

// The file a device's bytes are read from as they are, offset for offset
// (a raw image or a disk), with its size; none for devices that decode
// their bytes (containers, RAIDs, logical volumes, files of other volumes).
// For readers that pass ranges of the file on instead of reading them.
struct PlainFile {
    os::Handle handle = os::kNoHandle;
    std::int64_t size = 0;
};
PlainFile plainFileOf(const DeviceHandle &handle);

// Opens the device, closing it again when the scope ends.
class OpenDevice {
public:
    explicit OpenDevice(Device &device) { handle_.device = &device; ok_ = openDevice(handle_, 1, 1) == 1; }
    ~OpenDevice() { if (ok_) closeDevice(handle_); }
    OpenDevice(const OpenDevice &) = delete;
    OpenDevice &operator=(const OpenDevice &) = delete;
    bool ok() const { return ok_; }
    const DeviceHandle &handle() const { return handle_; }

private:
    DeviceHandle handle_;
    bool ok_ = false;
};

} // namespace ks
