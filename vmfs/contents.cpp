#include "vmfs/contents.h"

#include "vmfs/addressing.h"
#include "base/saturating.h"
#include "vmfs/output_files.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace ks {

namespace {


// First pointer of a found pointer block, when it names a file block that
// holds data.
bool foundBlockAddress(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &e, std::uint32_t &a) {
    std::uint32_t sector = static_cast<std::uint32_t>(std::clamp(volume.device->bytesPerSector, 512, 65536));
    std::vector<std::uint8_t> first(sector);
    if (readFile(volume, handle, e.runPosition, volume.pbcFile, first.data(), sector) < 0)
        return false;
    a = ByteView(first.data(), first.size()).le32(0);
    return a != 0 && !(a & kAddrToBeZeroed) && addressType(a) == kAddrFileBlock;
}

bool readFoundBlock(VmfsVolume &volume, const DeviceHandle &handle, std::uint32_t a, std::uint64_t offset,
                    std::uint8_t *destination, std::uint32_t n) {
    std::uint64_t position = std::uint64_t{fileBlockNumber(a)} * volume.blockSize();
    if (!readLogical(volume, handle, position + offset, destination, n)) {
        PostLogName(volume.log, "error", volume.device->displayName, kLogError);
        return false;
    }
    return true;
}

// A found pointer-block run read as a file: word k of the run names file
// block k; a word that is not a file block (or is to be zeroed) reads as zeros.
bool readFoundBlocks(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &e, std::uint64_t offset,
                     std::uint8_t *destination, std::uint32_t n) {
    const std::uint64_t b = volume.blockSize();
    if (b == 0)
        return false;
    while (n > 0) {
        const std::uint64_t k = offset / b;
        const std::uint64_t within = offset % b;
        const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, b - within));
        if (k >= e.runLength / 4)
            return false;
        std::uint8_t word[4] = {};
        const std::uint64_t at = e.runPosition + 4 * k;
        if (!readThroughWindow(volume, handle, volume.wordWindow, volume.pbcFile, at, word, 4) &&
            readFile(volume, handle, at, volume.pbcFile, word, 4) < 0)
            return false;
        const std::uint32_t a = ByteView(word, 4).le32(0);
        if (a == 0 || (a & kAddrToBeZeroed) || addressType(a) != kAddrFileBlock)
            std::memset(destination, 0, piece);
        else if (!readFoundBlock(volume, handle, a, within, destination, piece))
            return false;
        offset += piece;
        destination += piece;
        n -= piece;
    }
    return true;
}

// Drops the engine's per-read error lines while a failed piece is read again
// sector by sector; the damage is logged once per file instead.
class QuietSink : public LogSink {
public:
    void post(const LogRecord &) override {}
};

// The volume's folder tree for the copier: nodes hold entry pointers.
class VolumeCopySource : public CopySource {
public:
    VolumeCopySource(VmfsVolume &volume, const DeviceHandle &handle) : volume_(volume), handle_(handle) {}

    static CopyNode nodeOf(const VmfsFileEntry &e) {
        CopyNode n;
        n.name = e.name;
        n.folder = e.kind == kKindDirectory;
        n.size = n.folder ? 0 : e.size;
        n.modifyTime = e.modifyTime;
        n.changeTime = e.changeTime;
        n.identity = reinterpret_cast<std::uintptr_t>(&e);
        n.item = &e;
        return n;
    }

    std::optional<CopyChildren> children(const CopyNode &folder) override {
        CopyChildren kids;
        const VmfsFileEntry &e = entryOf(folder);
        kids.nodes.reserve(e.children.size());
        for (const VmfsFileEntry *child : e.children)
            kids.nodes.push_back(nodeOf(*child));
        return kids;
    }
    bool read(const CopyNode &file, std::uint64_t offset, std::uint8_t *out, std::uint32_t n) override {
        return readEntryPiece(volume_, handle_, entryOf(file), offset, out, n);
    }
    Piece pieceAt(const CopyNode &file, std::uint64_t offset) override {
        return entryPieceAt(volume_, handle_, entryOf(file), offset);
    }
    void quiet(bool on) override {
        if (on) {
            kept_ = volume_.log;
            volume_.log = &quiet_;
        } else {
            volume_.log = kept_;
        }
    }
    std::uint32_t sectorSize() const override {
        return static_cast<std::uint32_t>(std::clamp(volume_.device ? volume_.device->bytesPerSector : 512, 512, 65536));
    }

private:
    static const VmfsFileEntry &entryOf(const CopyNode &n) { return *std::any_cast<const VmfsFileEntry *>(n.item); }

    VmfsVolume &volume_;
    const DeviceHandle &handle_;
    QuietSink quiet_;
    LogSink *kept_ = nullptr;
};

void addTotal(const VmfsFileEntry &e, std::uint64_t &total) {
    if (e.kind == kKindDirectory)
        for (const VmfsFileEntry *child : e.children)
            addTotal(*child, total);
    else
        total += e.size;
}

} // namespace

bool readEntryPiece(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &entry,
                    std::uint64_t offset, std::uint8_t *destination, std::uint32_t n) {
    if (n == 0)
        return true;
    switch (entry.source) {
    case 0:
        return readFile(volume, handle, offset, entry, destination, n) > 0;
    case 1:
        return readFile(volume, handle, entry.runPosition + offset, volume.sbcFile, destination, n) > 0;
    case 2:
        return readFoundBlocks(volume, handle, entry, offset, destination, n);
    case 3:
        std::memset(destination, 0, n);
        return true;
    default:
        return false;
    }
}

std::unique_ptr<std::uint8_t[]> readEntryHead(VmfsVolume &volume, const VmfsFileEntry &entry, std::uint32_t n,
                                              const std::atomic<bool> *cancel) {
    if (!volume.device || !volume.partition)
        return nullptr;
    OpenDevice open(*volume.device);
    if (!open.ok()) {
        PostLogName(volume.log, "error", volume.device->displayName, kLogError);
        return nullptr;
    }
    if (volume.partition->fsName != "VMFS")
        return nullptr;
    const DeviceHandle &handle = open.handle();
    auto buffer = std::make_unique<std::uint8_t[]>(n);
    switch (entry.source) {
    case 0: {
        // Data kept in the descriptor fits only a request no larger than the file.
        std::uint32_t length = n;
        if (keepsDataInDescriptor(volume, entry))
            length = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, entry.size));
        readFile(volume, handle, 0, entry, buffer.get(), length);
        break;
    }
    case 1:
        for (std::uint64_t at = 0; at < n; at += kCopyPiece) {
            if (cancel && cancel->load())
                break;
            auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(kCopyPiece, n - at));
            if (readFile(volume, handle, entry.runPosition + at, volume.sbcFile, buffer.get() + at, piece) < 0)
                break;
        }
        break;
    case 2: {
        std::uint32_t a = 0;
        if (foundBlockAddress(volume, handle, entry, a))
            readFoundBlock(volume, handle, a, 0, buffer.get(), n);
        break;
    }
    default:
        break;
    }
    return buffer;
}

Piece entryPieceAt(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &entry,
                   std::uint64_t offset) {
    if (offset >= entry.size)
        return {PieceKind::Zeros, entry.size};
    switch (entry.source) {
    case 0:
        return pieceAt(volume, handle, entry, offset);
    case 2: {
        // Word k of the run names file block k; words that address no file
        // block read as zeros, read here a sector of words at a time.
        const std::uint64_t b = volume.blockSize();
        if (b == 0)
            return {PieceKind::Failed, entry.size};
        const std::uint64_t words = entry.runLength / 4;
        std::uint64_t k = offset / b;
        std::uint8_t chunk[512];
        bool zeros = false;
        bool first = true;
        while (k < words) {
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(128, words - k));
            if (readFile(volume, handle, entry.runPosition + 4 * k, volume.pbcFile, chunk, 4 * n) < 0)
                return {PieceKind::Failed, entry.size};
            for (std::uint32_t i = 0; i < n; ++i, ++k) {
                const std::uint32_t a = ByteView(chunk, sizeof chunk).le32(4 * i);
                const bool empty = a == 0 || (a & kAddrToBeZeroed) || addressType(a) != kAddrFileBlock;
                if (first) {
                    zeros = empty;
                    first = false;
                } else if (empty != zeros) {
                    return {zeros ? PieceKind::Zeros : PieceKind::Data, std::min(mulSat(k, b), entry.size)};
                }
            }
        }
        return {first ? PieceKind::Failed : (zeros ? PieceKind::Zeros : PieceKind::Data), entry.size};
    }
    case 3:
        return {PieceKind::Zeros, entry.size};
    default:
        return {PieceKind::Data, entry.size};
    }
}

namespace {

// Each listed entry's folder, from one walk of the containers' trees.
class Parents {
public:
    explicit Parents(const VmfsVolume &volume) {
        std::vector<const VmfsFileEntry *> stack;
        for (const auto &[key, e] : volume.entries)
            if ((key == kRootKey || key == kMetafilesKey || key == kFoundFilesKey) && e.kind == kKindDirectory)
                stack.push_back(&e);
        tops_.insert(stack.begin(), stack.end());
        while (!stack.empty()) {
            const VmfsFileEntry *folder = stack.back();
            stack.pop_back();
            for (const VmfsFileEntry *child : folder->children)
                if (parent_.emplace(child, folder).second && child->kind == kKindDirectory)
                    stack.push_back(child);
        }
    }
    std::string pathOf(const VmfsFileEntry &entry) const {
        std::string path;
        const VmfsFileEntry *at = &entry;
        for (int depth = 0; at && depth < 4096; ++depth) {
            path = "/" + at->name + path;
            if (tops_.count(at))
                break;
            auto up = parent_.find(at);
            at = up == parent_.end() ? nullptr : up->second;
        }
        return path;
    }

private:
    std::unordered_map<const VmfsFileEntry *, const VmfsFileEntry *> parent_;
    std::unordered_set<const VmfsFileEntry *> tops_;
};

} // namespace

std::string volumePathOf(const VmfsVolume &volume, const VmfsFileEntry &entry) {
    return Parents(volume).pathOf(entry);
}

std::uint64_t copyTotal(const std::vector<const VmfsFileEntry *> &entries) {
    std::uint64_t total = 0;
    for (const VmfsFileEntry *e : entries)
        addTotal(*e, total);
    return total;
}

CopyOutResult copyOut(VmfsVolume &volume, const std::vector<const VmfsFileEntry *> &entries,
                      const std::filesystem::path &destination, const CopyProgress &progress,
                      const std::atomic<bool> *cancel, const CopyOptions &options) {
    CopyOutResult result;
    std::error_code ec;
    if (!volume.device || !std::filesystem::is_directory(destination, ec)) {
        PostLog(volume.log, "error", fmt::format("Copy: {} is not a folder", destination.string()), kLogError);
        result.errors = 1;
        return result;
    }
    OpenDevice open(*volume.device);
    if (!open.ok()) {
        PostLogName(volume.log, "error", volume.device->displayName, kLogError);
        result.errors = 1;
        return result;
    }
    VolumeCopySource source(volume, open.handle());
    std::optional<Parents> parents;
    if (options.hash || options.continueOnError)
        parents.emplace(volume);
    std::vector<CopyNode> nodes;
    nodes.reserve(entries.size());
    for (const VmfsFileEntry *e : entries) {
        nodes.push_back(VolumeCopySource::nodeOf(*e));
        if (parents)
            nodes.back().path = parents->pathOf(*e);
    }
    return copyTree(source, nodes, destination, volume.log, progress, cancel, options);
}

std::string formatRemaining(std::uint64_t done, std::uint64_t total, std::uint64_t elapsedMs) {
    if (done == 0)
        return "----:--:--  remaining";
    std::uint64_t left = total > done ? total - done : 0;
    auto remaining = static_cast<std::uint64_t>(static_cast<double>(left) / static_cast<double>(done) *
                                                static_cast<double>(elapsedMs));
    std::uint64_t hours = remaining / 3600000;
    std::uint64_t minutes = (remaining - hours * 3600000) / 60000;
    std::uint64_t seconds = (remaining - hours * 3600000 - minutes * 60000) / 1000;
    return fmt::format("{:04}:{:02}:{:02}  remaining", hours, minutes, seconds);
}

} // namespace ks
