// A mounted VMFS volume: its information record, the four resource metafiles
// every read goes through, and the table of all entries.
#pragma once

#include "base/bytes.h"
#include "base/log.h"
#include "storage/device.h"
#include "vmfs/entry_table.h"
#include "vmfs/fsinfo.h"
#include "vmfs/layout.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ks {

// Where VMFS logical offset 0 lies after the partition start: the 1 MiB
// volume-header offset plus 16 MiB.
constexpr std::uint64_t kVmfsLogicalBase = 0x1100000;
// File-system information record (vmfs/fsinfo.h), at this logical offset.
constexpr std::uint64_t kFsInfoOffset = 0x200000;
constexpr std::uint32_t kDescriptorMagic = 0x10C00001;
// The root directory's descriptor address: type 4, entry 0, item 0.
constexpr std::uint32_t kRootAddress = 4;

// Keys of the top-level containers in VmfsVolume::entries.
constexpr std::uint64_t kMetafilesKey = 0;
constexpr std::uint64_t kRootKey = 4;
constexpr std::uint64_t kFoundFilesKey = 0x00FFFFFFFFFFFFFF;

// Entry kinds.
enum : std::uint8_t {
    kKindOther = 0,
    kKindFound = 2,
    kKindDirectory = 3,
    kKindFile = 4,
    kKindMetafile = 5,
};
constexpr std::uint8_t kLinked = 2;

// Descriptor file types.
enum : std::uint32_t {
    kTypeDirectory = 2,
    kTypeFile = 3,
    kTypeMetafile = 5,
    kTypeRawMapping = 6,
};

// The first 28 bytes of a resource metafile (.fdc.sf, .sbc.sf, .pbc.sf,
// .pb2.sf). Each area holds bitmapEntriesPerArea bitmap entries of
// bitmapEntrySize bytes (1024 on the older layout and VMFS5), then its items.
struct ResourceHeader {
    std::uint32_t itemsPerBitmapEntry = 0;
    std::uint32_t bitmapEntriesPerArea = 0;
    std::uint32_t headerSize = 0;   // offset of area 0 in the metafile
    std::uint32_t itemSize = 0;
    std::uint32_t areaSize = 0;
    std::uint32_t totalItems = 0;   // not used
    std::uint32_t areaCount = 0;
    std::uint32_t bitmapEntrySize = 1024;   // not on disk: from the layout
};
constexpr std::size_t kResourceHeaderSize = 28;

// A file's descriptor as read when the file is opened: its zero-level
// address table and the bytes kept inside it are read from here on demand.
struct FileMap {
    std::uint32_t address = 0;        // descriptor address it was read from
    std::vector<std::uint8_t> descriptor;
    std::int32_t readCount = 0;       // what the descriptor read returned

    // Table entry i (0 past the table or the bytes read).
    std::uint64_t tableEntry(const Layout &layout, std::uint64_t i) const;
};

ResourceHeader decodeResourceHeader(ByteView bytes);

// One directory, file, metafile, container or found file: a fixed record
// of what the tree and the listing show. The name's bytes lie in the table's
// arena; the address table stays in the descriptor, read when the file is.
struct VmfsFileEntry {
    std::uint32_t parentAddress = 0;
    std::uint8_t kind = kKindOther;
    std::uint8_t linked = 0;
    std::uint8_t source = 0;        // 0 ordinary; found in 1 .sbc.sf, 2 .pbc.sf, 3 .pb2.sf
    std::uint32_t filterMark = 0;
    std::uint32_t type = 0;
    std::uint32_t modifyTime = 0;
    std::uint32_t changeTime = 0;
    std::uint32_t mode = 0;
    std::uint32_t zeroLevelType = 0;
    std::uint32_t address = 0;            // own address, from the descriptor
    std::uint32_t descriptorAddress = 0;  // the address the descriptor was read from
    std::uint64_t size = 0;
    std::uint64_t fileBlockSize = 0;
    std::uint64_t blockCount = 0;
    std::uint64_t runPosition = 0;
    std::uint64_t runLength = 0;
    EntryName name;
    // Set for the volume's metafiles and made-up entries; other entries load
    // theirs through the volume when they are read.
    std::shared_ptr<const FileMap> map;
    // Entries inside VmfsVolume::entries, in the order they were found.
    ChildList<VmfsFileEntry> children;
};

// Every listed entry, by key (kRootKey, kMetafilesKey, kFoundFilesKey for the
// containers; descriptor addresses; found files' numbers minus one).
using VmfsEntryTable = EntryTable<VmfsFileEntry>;

struct VmfsVolume {
    LogSink *log = nullptr;
    Device *device = nullptr;
    Partition *partition = nullptr;
    FsInfo info;
    const Layout *layout = &kLayout3;
    VmfsFileEntry fdcFile;
    VmfsFileEntry sbcFile;
    VmfsFileEntry pbcFile;
    VmfsFileEntry pb2File;
    ResourceHeader fdcHeader;
    ResourceHeader sbcHeader;
    ResourceHeader pbcHeader;
    ResourceHeader pb2Header;
    // Nodes never move once inserted: child lists point into this table.
    VmfsEntryTable entries;
    std::vector<std::uint64_t> scanItems;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> scanRuns;

    // Last pointer block read, by its position in .pbc.sf or .pb2.sf. The
    // source is read-only, so a block read once stays valid until the next
    // mount; this only saves re-reading it for every file block.
    struct PointerCache {
        const VmfsFileEntry *file = nullptr;
        std::uint64_t position = 0;
        std::vector<std::uint8_t> bytes;
    };
    PointerCache pbcCache;
    PointerCache pb2Cache;
    // Maps of directories and of the files read last, most recent first.
    std::vector<std::shared_ptr<const FileMap>> maps;
    // A piece of a metafile read in one go, so that small reads lying side
    // by side cost one device read: descriptors in .fdc.sf, the words of
    // found pointer-block runs in .pbc.sf. Valid while the metafiles it was
    // read through stay installed (vmfs/addressing.cpp, readThroughWindow).
    struct MetafileWindow {
        const VmfsFileEntry *file = nullptr;
        std::shared_ptr<const FileMap> through[4]; // .fdc.sf, .sbc.sf, .pbc.sf, .pb2.sf
        std::uint64_t fileSize = 0;
        std::uint64_t start = 0;
        std::uint64_t length = 0;
        bool usable = false;  // false: this piece did not read cleanly; read one by one
        std::vector<std::uint8_t> bytes;
    };
    MetafileWindow descriptorWindow;
    MetafileWindow wordWindow;
    // The fields parts of descriptors lying every stride bytes of .fdc.sf
    // from start, read in one batch: a listing reads no more of a descriptor
    // than layout->fieldsBytes (vmfs/addressing.cpp, readDescriptorFields).
    struct FieldWindow : MetafileWindow {
        std::uint64_t stride = 0;
        std::uint32_t count = 0;
        std::vector<DevicePiece> pieces;
    };
    FieldWindow fieldWindow;
    // Windows over the directories being listed, one per nesting level,
    // with the buffer each level parses its pieces in.
    struct DirectoryWindow : MetafileWindow {
        std::vector<std::uint8_t> piece;
    };
    std::deque<DirectoryWindow> directoryWindows; // grows without moving a level
    std::size_t directoryLevel = 0;
    // VMFS6 directories are read through this buffer: each is read whole
    // before its entries are visited, so one serves every level.
    std::vector<std::uint8_t> hashedDirectoryBuffer;
    // The descriptor map loadFileMap fills again when no one else holds it.
    std::shared_ptr<FileMap> spareMap;

    std::uint64_t blockSize() const { return info.blockSize; }
};

// A sector-aligned device read covering a logical range: read paddedLength
// bytes at deviceOffset and use them from skip onward.
struct DeviceRequest {
    std::uint64_t deviceOffset = 0;
    std::uint32_t paddedLength = 0;
    std::uint32_t skip = 0;
};

// Nothing when the partition has no sector size or the range overflows.
std::optional<DeviceRequest> toDeviceRequest(const VmfsVolume &volume, std::uint64_t offset, std::uint32_t length);

// Reads n bytes at a logical offset through toDeviceRequest and readDevice;
// false unless every byte arrived.
bool readLogical(const VmfsVolume &volume, const DeviceHandle &handle, std::uint64_t offset, void *destination,
                 std::uint32_t n);

// Mounts volume.partition on volume.device; failures are log lines and an
// empty entries table.
void mountVolume(VmfsVolume &volume);

// The top-level containers with this key (kind 3 only).
std::vector<VmfsFileEntry *> topContainers(VmfsVolume &volume, std::uint64_t key);

} // namespace ks
