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

constexpr const char *kCopySource = "Copy out";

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

class Copier {
public:
    Copier(VmfsVolume &volume, const DeviceHandle &handle, const CopyProgress &progress,
           const std::atomic<bool> *cancel, std::uint64_t total, const CopyOptions &options)
        : volume_(volume), handle_(handle), progress_(progress), cancel_(cancel), total_(total), options_(options) {
        const int buffers = options.hash ? 2 : 1;
        for (int k = 0; k < buffers; ++k)
            buffers_[k].resize(kCopyPiece);
        if (options.hash)
            hasher_ = std::make_unique<StreamHasher>();
    }

    void copy(const VmfsFileEntry &entry, const std::filesystem::path &folder, const std::string &volumePath) {
        if (stopped())
            return;
        std::string name = safeFileName(entry.name);
        if (name != entry.name)
            PostLog(volume_.log, "warning", fmt::format("Name {} from the volume saved as {}", entry.name, name),
                    kLogWarning);
        if (entry.kind == kKindDirectory)
            copyFolder(entry, folder, name, volumePath);
        else
            copyFile(entry, folder, name, volumePath);
    }

    bool stopped() const {
        if (result_.canceled)
            return true;
        return cancel_ && cancel_->load();
    }

    CopyOutResult result_;

private:
    void noteRenamed(const std::string &wanted, const std::filesystem::path &got) {
        if (got.filename().string() != wanted)
            PostLog(volume_.log, "warning", fmt::format("{} exists already; saved as {}", wanted, got.string()),
                    kLogWarning);
    }

    void copyFolder(const VmfsFileEntry &entry, const std::filesystem::path &folder, const std::string &name,
                    const std::string &volumePath) {
        std::string error;
        std::filesystem::path made = createFolder(folder, name, error);
        if (made.empty()) {
            PostLog(volume_.log, "error", fmt::format("Copy: cannot create folder {}: {}", (folder / name).string(), error),
                    kLogError);
            ++result_.errors;
            return;
        }
        noteRenamed(name, made);
        for (const VmfsFileEntry *child : entry.children)
            copy(*child, made, volumePath + "/" + child->name);
        if (entry.modifyTime != 0)
            setFolderTime(made, entry.modifyTime);
    }

    // How much from offset on can be read as one piece, or skipped as zeros.
    std::uint64_t nextRun(const VmfsFileEntry &entry, std::uint64_t offset, bool &zeros) {
        const std::uint64_t limit = std::min<std::uint64_t>(kCopyPiece, entry.size - offset);
        zeros = false;
        if (options_.dense)
            return limit;
        Piece piece = entryPieceAt(volume_, handle_, entry, offset);
        if (piece.kind == PieceKind::Zeros && piece.end > offset) {
            zeros = true;
            std::uint64_t end = piece.end;
            // A long hole is skipped at once, not a piece at a time.
            while (end < entry.size) {
                piece = entryPieceAt(volume_, handle_, entry, end);
                if (piece.kind != PieceKind::Zeros || piece.end <= end)
                    break;
                end = piece.end;
            }
            return end - offset;
        }
        std::uint64_t end = piece.end > offset ? piece.end : offset + limit;
        while (end < offset + limit) {
            piece = entryPieceAt(volume_, handle_, entry, end);
            if (piece.kind == PieceKind::Zeros || piece.end <= end)
                break;
            end = piece.end;
        }
        return std::min(end - offset, limit);
    }

    // Reads a piece that failed again in smaller parts; what still cannot be
    // read becomes zeros and is added to the damage map.
    void salvage(const VmfsFileEntry &entry, std::uint64_t offset, std::uint8_t *out, std::uint32_t n,
                 CopiedFile &record) {
        QuietSink quiet;
        LogSink *log = volume_.log;
        volume_.log = &quiet;
        constexpr std::uint32_t kPart = 65536;
        const auto sector = static_cast<std::uint32_t>(
            std::clamp(volume_.device ? volume_.device->bytesPerSector : 512, 512, 65536));
        for (std::uint32_t at = 0; at < n; at += kPart) {
            const std::uint32_t part = std::min(kPart, n - at);
            if (readEntryPiece(volume_, handle_, entry, offset + at, out + at, part))
                continue;
            for (std::uint32_t s = 0; s < part; s += sector) {
                const std::uint32_t k = std::min(sector, part - s);
                if (readEntryPiece(volume_, handle_, entry, offset + at + s, out + at + s, k))
                    continue;
                std::memset(out + at + s, 0, k);
                const std::uint64_t start = offset + at + s;
                auto &ranges = record.damaged;
                if (!ranges.empty() && ranges.back().second == start)
                    ranges.back().second = start + k;
                else
                    ranges.emplace_back(start, start + k);
            }
        }
        volume_.log = log;
    }

    void copyFile(const VmfsFileEntry &entry, const std::filesystem::path &folder, const std::string &name,
                  const std::string &volumePath) {
        if (options_.item)
            options_.item((folder / name).string());
        OutputFile out;
        if (!out.create(folder, name)) {
            PostLog(volume_.log, "error",
                    fmt::format("Copy: cannot create {}: {}", (folder / name).string(), out.errorText()), kLogError);
            ++result_.errors;
            return;
        }
        noteRenamed(name, out.path());
        CopiedFile record;
        record.volumePath = volumePath;
        record.size = entry.size;
        record.modifyTime = entry.modifyTime;
        record.changeTime = entry.changeTime;
        // Hashing runs behind the copy: a buffer is filled again only once
        // its previous piece has been hashed.
        std::uint64_t tickets[2] = {0, 0};
        int k = 0;
        auto abandon = [&] {
            if (hasher_)
                hasher_->finish();
        };
        std::uint64_t offset = 0;
        while (offset < entry.size) {
            if (cancel_ && cancel_->load()) {
                abandon();
                out.discard();
                result_.canceled = true;
                PostLog(volume_.log, "warning",
                        fmt::format("Copy: {} canceled; the unfinished file was removed", out.path().string()),
                        kLogWarning);
                return;
            }
            bool zeros = false;
            const std::uint64_t run = nextRun(entry, offset, zeros);
            if (zeros) {
                if (!out.skip(run)) {
                    failWrite(out, entry, offset);
                    abandon();
                    return;
                }
                if (hasher_)
                    hasher_->addZeros(run);
                offset += run;
                done_ += run;
                report();
                continue;
            }
            const auto n = static_cast<std::uint32_t>(run);
            std::uint8_t *buffer = buffers_[k].data();
            if (hasher_)
                hasher_->wait(tickets[k]);
            if (!readEntryPiece(volume_, handle_, entry, offset, buffer, n)) {
                if (options_.continueOnError) {
                    salvage(entry, offset, buffer, n, record);
                } else {
                    abandon();
                    std::filesystem::path kept = out.keepAsPartial();
                    PostLog(volume_.log, "error",
                            fmt::format("Copy: {} failed at offset {}; the bytes before it are kept as {}", entry.name,
                                        offset, kept.string()),
                            kLogError);
                    ++result_.errors;
                    done_ += entry.size - offset;
                    report();
                    return;
                }
            }
            if (!out.write(buffer, n)) {
                failWrite(out, entry, offset);
                abandon();
                return;
            }
            if (hasher_) {
                tickets[k] = hasher_->add(buffer, n);
                k ^= 1;
            }
            offset += n;
            done_ += n;
            report();
        }
        if (!out.finish(entry.size, entry.modifyTime)) {
            abandon();
            PostLog(volume_.log, "error", fmt::format("Copy: cannot finish {}: {}", out.path().string(), out.errorText()),
                    kLogError);
            ++result_.errors;
            return;
        }
        if (hasher_)
            record.digests = hasher_->finish();
        ++result_.files;
        result_.bytes += entry.size;
        PostLog(volume_.log, kCopySource, fmt::format("Copied {} ({} bytes)", out.path().string(), entry.size), kLogInfo);
        if (!record.damaged.empty()) {
            ++result_.errors;
            std::string ranges;
            for (std::size_t i = 0; i < record.damaged.size() && i < 8; ++i)
                ranges += fmt::format("{}{}-{}", i ? ", " : "", record.damaged[i].first, record.damaged[i].second);
            if (record.damaged.size() > 8)
                ranges += fmt::format(" and {} more", record.damaged.size() - 8);
            PostLog(volume_.log, "error",
                    fmt::format("Copy: {} has unreadable ranges written as zeros: {}", out.path().string(), ranges),
                    kLogError);
        }
        if (options_.hash || options_.continueOnError) {
            record.path = out.path();
            result_.copied.push_back(std::move(record));
        }
    }

    void failWrite(OutputFile &out, const VmfsFileEntry &entry, std::uint64_t offset) {
        std::string error = out.errorText();
        out.discard();
        PostLog(volume_.log, "error", fmt::format("Copy: cannot write {}: {}", out.path().string(), error), kLogError);
        ++result_.errors;
        done_ += entry.size - offset;
        report();
    }

    void report() {
        if (progress_)
            progress_(done_, total_);
    }

    VmfsVolume &volume_;
    const DeviceHandle &handle_;
    const CopyProgress &progress_;
    const std::atomic<bool> *cancel_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    CopyOptions options_;
    std::vector<std::uint8_t> buffers_[2];
    std::unique_ptr<StreamHasher> hasher_;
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
    Copier copier(volume, open.handle(), progress, cancel, copyTotal(entries), options);
    std::optional<Parents> parents;
    if (options.hash || options.continueOnError)
        parents.emplace(volume);
    for (const VmfsFileEntry *e : entries)
        copier.copy(*e, destination, parents ? parents->pathOf(*e) : "/" + e->name);
    result = copier.result_;
    if (!result.canceled && cancel && cancel->load())
        result.canceled = true;
    std::string summary = fmt::format("{}: {} files, {} bytes, {} errors", result.canceled ? "Canceled" : "Finished",
                                      result.files, result.bytes, result.errors);
    PostLog(volume.log, kCopySource, summary, result.errors || result.canceled ? kLogWarning : kLogSuccess);
    return result;
}

std::string safeFileName(const std::string &name) {
    std::string safe;
    safe.reserve(name.size());
    for (unsigned char c : name)
        safe.push_back(c == '/' || c < 0x20 || c == 0x7F ? '_' : static_cast<char>(c));
    if (safe.empty() || safe == "." || safe == "..")
        safe = "_" + safe;
    return safe;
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
