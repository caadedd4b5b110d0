#include "vmfs/directory.h"

#include "base/format.h"
#include "vmfs/addressing.h"
#include "vmfs/layout6.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <unordered_set>

namespace ks {

namespace {

// Directory record, 140 bytes:
//   0  type (0 with address 0: free, ends the piece)
//   4  descriptor address of the named file
//   8  unknown
//  12  name, UTF-8, NUL-ended when shorter than 128 bytes
constexpr std::uint32_t kRecordSize = 140;
constexpr std::uint32_t kNameSize = 128;
// Directory data is parsed 100 records at a time, and read through a
// window of up to this many bytes.
constexpr std::uint32_t kPiece = 14000;
constexpr std::uint64_t kDirectoryWindow = 1 << 20;

// The descent so far: addresses of the directories being read, their names
// for log lines, and every directory already read during this mount.
struct Walk {
    std::vector<std::uint32_t> path;
    std::vector<std::string> names;
    std::unordered_set<std::uint32_t> read;

    std::string where(const std::string &name) const {
        std::string text;
        for (const std::string &n : names)
            text += "/" + n;
        return text + "/" + name;
    }
};

void readInto(VmfsVolume &volume, const DeviceHandle &handle, VmfsFileEntry &d, std::uint32_t address, Walk &walk);

std::uint32_t headerSectorSize(const VmfsVolume &volume) {
    std::uint32_t s = volume.partition ? volume.partition->sectorSize : 0;
    return s >= kResourceHeaderSize && s <= 4096 ? s : 512;
}

// Takes a metafile named in a directory as the volume's copy and loads its
// header; false when the header cannot be read.
bool takeMetafile(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &e, VmfsFileEntry &file,
                  ResourceHeader &header) {
    file = e;
    volume.pbcCache = {};
    volume.pb2Cache = {};
    std::vector<std::uint8_t> sector(headerSectorSize(volume));
    if (readFile(volume, handle, 0, file, sector.data(), static_cast<std::uint32_t>(sector.size())) < 0)
        return false;
    // On VMFS6 a damaged header is logged and the listing goes on: only the
    // files using that metafile fail, each with its own line.
    bool ok = decodeResourceHeaderFor(volume, ByteView(sector.data(), sector.size()), e.name, header);
    return ok || volume.layout->generation == 6;
}

// Whether the descent may enter a subdirectory; logs why not.
bool mayDescend(VmfsVolume &volume, const Walk &walk, std::uint32_t address, const std::string &name) {
    if (std::find(walk.path.begin(), walk.path.end(), address) != walk.path.end()) {
        PostLog(volume.log, "error",
                fmt::format("{}: directory names one of its ancestors, not followed", walk.where(name)), kLogError);
        return false;
    }
    if (walk.path.size() >= static_cast<std::size_t>(kMaxDirectoryDepth)) {
        PostLog(volume.log, "error",
                fmt::format("{}: directories nested deeper than {}, not followed", walk.where(name), kMaxDirectoryDepth),
                kLogError);
        return false;
    }
    if (walk.read.count(address)) {
        PostLog(volume.log, "error",
                fmt::format("{}: directory already listed elsewhere, its contents are shown once", walk.where(name)),
                kLogError);
        return false;
    }
    return true;
}

bool isResourceMetafile(const std::string &name) {
    return name == ".fdc.sf" || name == ".sbc.sf" || name == ".pbc.sf" || name == ".pb2.sf";
}

// One listed record: its descriptor is read, metafiles are installed by
// name, subdirectories are descended into.
Visit addEntry(VmfsVolume &volume, const DeviceHandle &handle, VmfsFileEntry &d, const DirectoryEntry &record,
               Walk &walk) {
    const std::string &name = record.name;
    const std::uint32_t address = record.address;
    if (name == "..") {
        d.parentAddress = address;
        return Visit::Next;
    }
    VmfsFileEntry e;
    e.name = name;
    std::shared_ptr<const FileMap> map;
    if (!readDescriptorFields(volume, handle, address, e, map))
        return Visit::Next;
    // Metafiles keep their descriptor for every read; a directory only while
    // it is listed. Files load theirs when they are read.
    if (isResourceMetafile(name) || e.kind == kKindDirectory) {
        if (!map)
            map = loadFileMap(volume, handle, address);
        if (!map)
            return Visit::Next;
        e.map = std::move(map);
    }
    if (name == ".fbb.sf" || name == ".vh.sf") {
        e.kind = kKindMetafile;
    } else if (name == ".fdc.sf") {
        volume.fdcFile = e;
        e.kind = kKindMetafile;
    } else if (name == ".sbc.sf" || name == ".pbc.sf" || name == ".pb2.sf") {
        e.kind = kKindMetafile;
        bool ok = name == ".sbc.sf"   ? takeMetafile(volume, handle, e, volume.sbcFile, volume.sbcHeader)
                  : name == ".pbc.sf" ? takeMetafile(volume, handle, e, volume.pbcFile, volume.pbcHeader)
                                      : takeMetafile(volume, handle, e, volume.pb2File, volume.pb2Header);
        if (!ok)
            return Visit::SkipBlock;
    } else if (e.kind == kKindDirectory && mayDescend(volume, walk, address, name)) {
        walk.names.push_back(name);
        readInto(volume, handle, e, address, walk);
        walk.names.pop_back();
    }
    if (e.kind == kKindDirectory)
        e.map.reset();
    auto inserted = volume.entries.insert({address, std::move(e)});
    VmfsFileEntry &entry = inserted->second;
    if (entry.kind != kKindMetafile && entry.linked != kLinked) {
        d.children.push_back(&entry);
        entry.linked = kLinked;
    }
    return Visit::Next;
}

void parsePiece(const std::uint8_t *bytes, std::uint32_t n, const DirectoryVisitor &visit, bool freeEndsPiece) {
    ByteView piece(bytes, n);
    for (std::uint32_t r = 0; r < n / kRecordSize; ++r) {
        const std::size_t at = std::size_t{r} * kRecordSize;
        char raw[kNameSize + 1] = {};
        std::memcpy(raw, bytes + at + 12, kNameSize);
        DirectoryEntry record;
        record.name = Utf8ToText(raw);
        record.type = piece.le32(at);
        record.address = piece.le32(at + 4);
        if (record.name == ".")
            continue;
        if (freeEndsPiece && record.name != ".." && record.address == 0 && record.type == 0)
            return;
        if (!freeEndsPiece && record.address == 0)
            continue;
        if (visit(record) == Visit::SkipBlock)
            return;
    }
}

void readInto(VmfsVolume &volume, const DeviceHandle &handle, VmfsFileEntry &d, std::uint32_t address, Walk &walk) {
    walk.path.push_back(address);
    walk.read.insert(address);
    volume.layout->listDirectory(volume, handle, d, [&](const DirectoryEntry &record) {
        return addEntry(volume, handle, d, record, walk);
    });
    d.children.shrink();
    walk.path.pop_back();
}

} // namespace

namespace {

void listRecords(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &d,
                 const DirectoryVisitor &visit, bool freeEndsPiece) {
    const auto length = static_cast<std::uint32_t>(d.size);
    // One window per nesting level, reused by every directory listed at that
    // level: a subdirectory listed between two pieces keeps this one's bytes.
    // A window serves only the directory it was filled for.
    const std::size_t level = volume.directoryLevel++;
    struct LevelGuard {
        VmfsVolume &v;
        ~LevelGuard() { --v.directoryLevel; }
    } guard{volume};
    if (volume.directoryWindows.size() <= level)
        volume.directoryWindows.resize(level + 1);
    volume.directoryWindows[level].file = nullptr;
    std::vector<std::uint8_t> &buffer = volume.directoryWindows[level].piece;
    buffer.resize(kPiece);
    for (std::uint32_t at = 0; at < length; at += kPiece) {
        const std::uint32_t n = std::min(kPiece, length - at);
        // The window is refilled when .sbc.sf or .pbc.sf was installed
        // since: a piece is read through the metafiles of its own time.
        if (!readThroughWindow(volume, handle, volume.directoryWindows[level], d, at, buffer.data(), n,
                               kDirectoryWindow)) {
            std::fill(buffer.begin(), buffer.end(), 0);
            readFile(volume, handle, at, d, buffer.data(), n);
        }
        parsePiece(buffer.data(), n, visit, freeEndsPiece);
    }
}

} // namespace

void listRecordDirectory(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &d,
                         const DirectoryVisitor &visit) {
    listRecords(volume, handle, d, visit, true);
}

void listRecordDirectory5(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &d,
                          const DirectoryVisitor &visit) {
    listRecords(volume, handle, d, visit, false);
}

void readDirectory(VmfsVolume &volume, const DeviceHandle &handle, VmfsFileEntry &directory) {
    Walk walk;
    walk.names.push_back(directory.name);
    readInto(volume, handle, directory, directory.address, walk);
}

void buildRoot(VmfsVolume &volume, const DeviceHandle &handle) {
    std::shared_ptr<const FileMap> map = loadFileMap(volume, handle, kRootAddress);
    if (!map)
        return;
    ByteView view(map->descriptor.data(), map->descriptor.size());
    if (view.le32(0) != kDescriptorMagic)
        return;
    VmfsFileEntry root;
    decodeDescriptor(*volume.layout, view, root);
    root.descriptorAddress = kRootAddress;
    root.map = map;
    root.kind = kKindDirectory;
    root.name = "Root";
    Walk walk;
    walk.names.push_back("Root");
    readInto(volume, handle, root, kRootAddress, walk);
    root.map.reset();
    root.parentAddress = kRootAddress;
    volume.entries.insert({kRootKey, std::move(root)});
}

void takeRecordedPb2(VmfsVolume &volume, const DeviceHandle &handle) {
    const FsInfo &info = volume.info;
    if (volume.layout->generation != 5 || info.pb2DescriptorPosition == 0 || info.pb2Address == 0)
        return;
    for (const auto &[key, entry] : volume.entries)
        if (entry.kind == kKindMetafile && entry.name == ".pb2.sf")
            return;
    std::shared_ptr<const FileMap> map = loadFileMap(volume, handle, info.pb2Address);
    if (!map) {
        PostLog(volume.log, "error",
                fmt::format(".pb2.sf: descriptor {:#x} named by the information record cannot be read", info.pb2Address),
                kLogError);
        return;
    }
    VmfsFileEntry e;
    decodeDescriptor(*volume.layout, ByteView(map->descriptor.data(), map->descriptor.size()), e);
    e.name = ".pb2.sf";
    e.kind = kKindMetafile;
    e.descriptorAddress = info.pb2Address;
    e.map = map;
    if (takeMetafile(volume, handle, e, volume.pb2File, volume.pb2Header))
        volume.entries.insert({info.pb2Address, std::move(e)});
}

void buildMetafiles(VmfsVolume &volume) {
    VmfsFileEntry metafiles;
    metafiles.kind = kKindDirectory;
    metafiles.parentAddress = 0;
    metafiles.name = "Metafiles";
    for (auto &[key, entry] : volume.entries)
        if (entry.kind == kKindMetafile && entry.linked != kLinked) {
            metafiles.children.push_back(&entry);
            entry.linked = kLinked;
        }
    volume.entries.insert({kMetafilesKey, std::move(metafiles)});
}

} // namespace ks
