#include "vmfs/layout6.h"

#include "vmfs/address6.h"
#include "vmfs/addressing.h"
#include "vmfs/directory_hashed.h"
#include "vmfs/resource6.h"

#include <fmt/format.h>

namespace ks {

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
// The descriptor geometry below holds for 4 KiB metadata blocks.
constexpr std::uint32_t kAlignment = 4096;

// .fdc.sf starts after the first (alignment x 1024 + 4 MiB - 1) bytes,
// rounded down to a MiB: 7 MiB for 4 KiB alignment.
std::uint64_t fdcFirstBlock6(const FsInfo &info) {
    if (info.blockSize == 0)
        return 0;
    const std::uint64_t bytes = ((std::uint64_t{info.mdAlignment} << 10) + 4 * kMiB - 1) & ~(kMiB - 1);
    return bytes / info.blockSize;
}

BlockRef decode64(std::uint64_t a) {
    BlockRef r;
    r.type = v6::addressType(a);
    switch (r.type) {
    case v6::kAddrSmallBlock:
        r.toBeZeroed = v6::toBeZeroed(a) != 0;
        r.entry = v6::smallBlockCluster(a);
        r.item = v6::smallBlockResource(a);
        r.block = v6::smallBlockNumber(a);
        break;
    case v6::kAddrLargeBlock:
        r.toBeZeroed = v6::toBeZeroed(a) != 0;
        r.block = v6::largeBlockNumber(a);
        break;
    case v6::kAddrDescriptor:
        r.entry = v6::descriptorCluster(a);
        r.item = v6::descriptorResource(a);
        break;
    default:
        r.entry = v6::resourceCluster(a);
        r.item = v6::resourceIndex(a);
        break;
    }
    return r;
}

// 1 small or large blocks, 2 sub-blocks, 3 and 5 one pointer level (the
// pointer blocks lie where their addresses say), 4304 two levels, 4305 the
// bytes inside the descriptor.
TableDepth depth6(std::uint32_t z) {
    switch (z) {
    case 1:
    case 2: return TableDepth::Direct;
    case 3:
    case 5: return TableDepth::Pointer;
    case 4304: return TableDepth::Double;
    case 4305: return TableDepth::InDescriptor;
    default: return TableDepth::Unknown;
    }
}

void listHashedDirectory(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &d,
                         const DirectoryVisitor &visit) {
    v6::HashedDirectory dir{d.size, volume.info.mdAlignment, d.descriptorAddress == kRootAddress};
    auto read = [&](std::uint64_t offset, std::uint32_t n, std::uint8_t *out) {
        return readFile(volume, handle, offset, d, out, n) > 0;
    };
    const std::string name = d.name.empty() ? std::string("directory") : d.name.str();
    auto problem = [&](const std::string &text) {
        PostLog(volume.log, "error", fmt::format("{} ({:#x}): {}", name, d.descriptorAddress, text), kLogError);
    };
    std::uint32_t parent = 0;
    bool stopped = false;
    std::vector<v6::HashedEntry> entries;
    bool ok = v6::listHashed(dir, read, problem, [&](const v6::HashedEntry &e) {
        entries.push_back(e);
        return true;
    }, &parent, &volume.hashedDirectoryBuffer);
    if (!ok)
        return;
    if (parent != 0 && visit(DirectoryEntry{"..", kTypeDirectory, parent}) == Visit::SkipBlock)
        stopped = true;
    // Entries are handed over after the listing: a visit reads other
    // directories through the same volume.
    for (std::size_t i = 0; i < entries.size() && !stopped; ++i)
        if (visit(DirectoryEntry{entries[i].name, entries[i].type, entries[i].address}) == Visit::SkipBlock)
            stopped = true;
}

} // namespace

// Descriptor of 8192 bytes: lock (4096), metadata at 0x1000 (the fields a
// listing reads, 512 bytes), the file's bytes from 0x1200 (up to 3584) or
// 320 u64 addresses from 0x1600.
const Layout kLayout6 = {
    .generation = 6,
    .descriptorSize = 8192,
    .metadataOffset = 0x1000,
    .fieldsBytes = 0x200,
    .tableOffset = 0x1600,
    .residentOffset = 0x1200,
    .residentBytes = 3584,
    .tableEntries = 320,
    .addressBytes = 8,
    .fdcFirstBlock = fdcFirstBlock6,
    .fileBlockAddress = v6::makeSmallBlockAddress,
    .decodeAddress = decode64,
    .depth = depth6,
    .listDirectory = listHashedDirectory,
};

std::string vmfs6InfoProblem(const FsInfo &info) {
    if (info.blockSize != kMiB)
        return fmt::format("file-block size {}, expected {}", info.blockSize, kMiB);
    if (info.mdAlignment != kAlignment)
        return fmt::format("metadata alignment {}, expected {}", info.mdAlignment, kAlignment);
    if (info.subBlockSize < 4096 || info.subBlockSize > kMiB || (info.subBlockSize & (info.subBlockSize - 1)) != 0)
        return fmt::format("sub-block size {}, expected a power of two in 4096..{}", info.subBlockSize, kMiB);
    if (info.largeBlockShift == 0 || info.largeBlockShift > 20)
        return fmt::format("large-block shift {}, expected 1..20", info.largeBlockShift);
    return {};
}

std::uint64_t largeBlockSize(const VmfsVolume &volume) {
    return volume.info.largeBlockShift <= 20 ? volume.blockSize() << volume.info.largeBlockShift : 0;
}

bool decodeResourceHeaderFor(VmfsVolume &volume, ByteView bytes, const std::string &name, ResourceHeader &header) {
    if (volume.layout->generation != 6) {
        header = decodeResourceHeader(bytes);
        return true;
    }
    const std::uint32_t clusterHeader = 2 * volume.info.mdAlignment;
    const v6::RfmdHeader h = v6::decodeRfmd(bytes);
    const std::string why = v6::rfmdProblem(h, clusterHeader, true);
    header = {};
    header.bitmapEntrySize = clusterHeader;
    if (!why.empty()) {
        PostLog(volume.log, "error", fmt::format("{} resource header: {}", name, why), kLogError);
        return false;
    }
    header.itemsPerBitmapEntry = h.resourcesPerCluster;
    header.bitmapEntriesPerArea = h.clustersPerGroup;
    header.headerSize = h.groupOffset;
    header.itemSize = h.resourceSize;
    header.areaSize = h.groupSize;
    header.totalItems = static_cast<std::uint32_t>(h.resourceCount);
    header.areaCount = h.groupCount;
    return true;
}

void loadSystemFiles6(VmfsVolume &volume, const DeviceHandle &handle) {
    struct System {
        const char *name;
        std::uint32_t address;
        VmfsFileEntry *file;
        ResourceHeader *header;
    };
    // .fdc.sf is slot 2, .sbc.sf slot 4 of cluster 0.
    // .sbc.sf first: a large .fdc.sf reaches its blocks through pointer
    // blocks kept in sub-blocks.
    const System files[] = {{".sbc.sf", 0x01000004, &volume.sbcFile, &volume.sbcHeader},
                            {".fdc.sf", 0x00800004, &volume.fdcFile, &volume.fdcHeader}};
    for (const System &s : files) {
        std::shared_ptr<const FileMap> map = loadFileMap(volume, handle, s.address);
        if (!map)
            continue;
        VmfsFileEntry e;
        decodeDescriptor(*volume.layout, ByteView(map->descriptor.data(), map->descriptor.size()), e);
        if (e.address != s.address || e.type != kTypeMetafile) {
            PostLog(volume.log, "error",
                    fmt::format("{}: no system descriptor at {:#x} (own address {:#x}, type {})", s.name, s.address,
                                e.address, e.type),
                    kLogError);
            continue;
        }
        e.name = s.name;
        e.descriptorAddress = s.address;
        e.map = map;
        std::vector<std::uint8_t> head(512);
        ResourceHeader header;
        if (readFile(volume, handle, 0, e, head.data(), 512) < 0 ||
            !decodeResourceHeaderFor(volume, ByteView(head.data(), head.size()), s.name, header))
            continue;
        *s.file = e;
        *s.header = header;
    }
}

} // namespace ks
