/*
 * Answers path lookups, folder listings, reads and extent queries on the entries of a volume. A
 * folder's children are gathered on first use and kept in two maps, one in display order for list
 * and one by escaped name for lookup, which walks a path one part at a time. One mutex guards both
 * maps and the volume access behind reads, runs and seeks; childrenOf takes no lock itself, so its
 * callers must already hold it.
 */
#include "vmfs/file_tree.h"

#include "base/escape.h"
#include "vmfs/addressing.h"
#include "vmfs/contents.h"
#include "vmfs/paths.h"

#include <algorithm>

namespace ks {

VolumeFiles::VolumeFiles(VmfsVolume &volume, const DeviceHandle &handle)
    : volume_(volume), handle_(handle), plain_(plainFileOf(handle)) {}

const VolumeFiles::Children &VolumeFiles::childrenOf(const VmfsFileEntry *folder) {
    auto found = children_.find(folder);
    if (found != children_.end())
        return found->second;
    std::vector<const VmfsFileEntry *> items;
    if (folder == nullptr) {
        // The null folder stands for "/". The key order matters: when two containers share a name,
        // the one met first is kept.
        for (std::uint64_t key : {kRootKey, kMetafilesKey, kFoundFilesKey})
            for (VmfsFileEntry *c : topContainers(volume_, key))
                items.push_back(c);
    } else {
        items.assign(folder->children.begin(), folder->children.end());
    }
    Children list;
    auto &names = byName_[folder];
    for (const VmfsFileEntry *e : items) {
        std::string name = escapeName(e->name);
        // Both maps take an entry together or not at all, so a listed name and a looked-up name
        // lead to the same entry.
        if (names.emplace(name, e).second)
            list.emplace_back(std::move(name), e);
    }
    // The reference stays good when more folders are added, because an unordered_map does not move
    // its elements.
    return children_.emplace(folder, std::move(list)).first->second;
}

std::optional<VolumeFiles::Node> VolumeFiles::lookup(std::string_view path) {
    std::lock_guard lock(mutex_);
    Node node;
    for (const std::string &part : splitVolumePath(std::string(path))) {
        // Path parts remain but the last match is no directory, so nothing can lie below it.
        if (!node.folder)
            return std::nullopt;
        // Called for its side effect: it fills byName_ for this folder. Without it, the next line
        // would create an empty map and the name would be missed.
        childrenOf(node.entry);
        const auto &names = byName_[node.entry];
        auto found = names.find(part);
        if (found == names.end())
            return std::nullopt;
        node.entry = found->second;
        node.folder = node.entry->kind == kKindDirectory;
    }
    return node;
}

std::vector<std::pair<std::string, const VmfsFileEntry *>> VolumeFiles::list(const Node &folder) {
    std::lock_guard lock(mutex_);
    return childrenOf(folder.entry);
}

std::int64_t VolumeFiles::read(const VmfsFileEntry &entry, std::uint64_t offset, std::uint8_t *out, std::uint32_t n) {
    if (offset >= entry.size || n == 0)
        return 0;
    // The test above keeps the subtraction from wrapping. With size 1000, offset 900 and n 200,
    // 100 bytes are read.
    n = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, entry.size - offset));
    std::lock_guard lock(mutex_);
    return readEntryPiece(volume_, handle_, entry, offset, out, n) ? static_cast<std::int64_t>(n) : -1;
}

std::vector<VolumeFiles::Run> VolumeFiles::runs(const VmfsFileEntry &entry, std::uint64_t offset, std::uint32_t n) {
    std::vector<Run> runs;
    if (offset >= entry.size || n == 0)
        return runs;
    const std::uint64_t end = offset + std::min<std::uint64_t>(n, entry.size - offset);
    auto add = [&runs](ExtentKind kind, std::uint64_t length, std::int64_t at) {
        if (!runs.empty()) {
            Run &last = runs.back();
            // Zeros and Other pieces carry position 0 and merge by kind alone. Volume pieces must
            // also touch in the plain file: a run at 4096 of length 4096 takes in a piece at 8192
            // but not one at 12288.
            if (last.kind == kind && (kind != ExtentKind::Volume || last.filePosition + last.length == at)) {
                last.length += static_cast<std::uint32_t>(length);
                return;
            }
        }
        runs.push_back({kind, static_cast<std::uint32_t>(length), at});
    };
    // Without a plain file, or with a nonzero source, no position can be given, so the whole range
    // becomes one Other run.
    if (plain_.handle == os::kNoHandle || entry.source != 0) {
        add(ExtentKind::Other, end - offset, 0);
        return runs;
    }
    std::lock_guard lock(mutex_);
    while (offset < end) {
        const Extent extent = extentAt(volume_, handle_, entry, offset);
        // An extent that does not reach past offset would keep the loop here forever, so the rest
        // is left to read().
        if (extent.end <= offset) {
            add(ExtentKind::Other, end - offset, 0);
            break;
        }
        const std::uint64_t length = std::min(extent.end, end) - offset;
        ExtentKind kind = extent.kind;
        std::int64_t at = 0;
        if (kind == ExtentKind::Volume) {
            // Only bytes that lie whole inside the file; the rest is read the
            // usual way, which reports what is missing.
            auto request = toDeviceRequest(volume_, extent.position, static_cast<std::uint32_t>(length));
            const std::uint64_t position = request ? request->deviceOffset + request->skip : 0;
            // Comparing the position first keeps the subtraction below from wrapping. With a plain
            // size of 1000, position 900 and length 200 only 100 bytes remain, so the piece
            // becomes Other.
            if (request && position <= static_cast<std::uint64_t>(plain_.size) &&
                length <= static_cast<std::uint64_t>(plain_.size) - position)
                at = static_cast<std::int64_t>(position);
            else
                kind = ExtentKind::Other;
        }
        add(kind, length, at);
        offset += length;
    }
    return runs;
}

std::optional<std::uint64_t> VolumeFiles::seek(const VmfsFileEntry &entry, std::uint64_t offset, bool data) {
    if (offset >= entry.size)
        return data ? std::nullopt : std::optional<std::uint64_t>(offset);
    std::lock_guard lock(mutex_);
    while (offset < entry.size) {
        const Piece piece = entryPieceAt(volume_, handle_, entry, offset);
        // A piece that cannot be classified is data: reading it reports the error.
        const bool isData = piece.kind != PieceKind::Zeros;
        if (isData == data)
            return offset;
        // No progress is possible: a search for data stops here, a search for a hole falls back to
        // the end of the file.
        if (piece.end <= offset)
            return data ? offset : entry.size;
        offset = piece.end;
    }
    return data ? std::nullopt : std::optional<std::uint64_t>(entry.size);
}

std::uint64_t VolumeFiles::allocated(const VmfsFileEntry &entry) const {
    if (entry.kind == kKindDirectory || entry.source != 0 || entry.blockCount == 0)
        return entry.size;
    // The division tests for overflow before multiplying, and the max keeps a zero block size from
    // dividing by zero.
    const std::uint64_t bytes = entry.blockCount > UINT64_MAX / std::max<std::uint64_t>(entry.fileBlockSize, 1)
                                    ? UINT64_MAX
                                    : entry.blockCount * entry.fileBlockSize;
    return std::min(bytes, entry.size);
}

} // namespace ks
