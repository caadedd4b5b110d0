#include "vmfs/contents.h"

#include "vmfs/addressing.h"
#include "vmfs/output_files.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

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
        if (readFile(volume, handle, e.runPosition + 4 * k, volume.pbcFile, word, 4) < 0)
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

class Copier {
public:
    Copier(VmfsVolume &volume, const DeviceHandle &handle, const CopyProgress &progress,
           const std::atomic<bool> *cancel, std::uint64_t total)
        : volume_(volume), handle_(handle), progress_(progress), cancel_(cancel), total_(total),
          buffer_(kCopyPiece) {}

    void copy(const VmfsFileEntry &entry, const std::filesystem::path &folder) {
        if (stopped())
            return;
        std::string name = safeFileName(entry.name);
        if (name != entry.name)
            PostLog(volume_.log, "warning", fmt::format("Name {} from the volume saved as {}", entry.name, name),
                    kLogWarning);
        if (entry.kind == kKindDirectory)
            copyFolder(entry, folder, name);
        else
            copyFile(entry, folder, name);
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

    void copyFolder(const VmfsFileEntry &entry, const std::filesystem::path &folder, const std::string &name) {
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
            copy(*child, made);
        if (entry.modifyTime != 0)
            setFolderTime(made, entry.modifyTime);
    }

    void copyFile(const VmfsFileEntry &entry, const std::filesystem::path &folder, const std::string &name) {
        OutputFile out;
        if (!out.create(folder, name)) {
            PostLog(volume_.log, "error",
                    fmt::format("Copy: cannot create {}: {}", (folder / name).string(), out.errorText()), kLogError);
            ++result_.errors;
            return;
        }
        noteRenamed(name, out.path());
        std::uint64_t offset = 0;
        while (offset < entry.size) {
            if (cancel_ && cancel_->load()) {
                out.discard();
                result_.canceled = true;
                PostLog(volume_.log, "warning",
                        fmt::format("Copy: {} canceled; the unfinished file was removed", out.path().string()),
                        kLogWarning);
                return;
            }
            // Never ask for more than is left of the file.
            auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kCopyPiece, entry.size - offset));
            if (!readEntryPiece(volume_, handle_, entry, offset, buffer_.data(), n)) {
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
            if (!out.write(buffer_.data(), n)) {
                std::string error = out.errorText();
                out.discard();
                PostLog(volume_.log, "error", fmt::format("Copy: cannot write {}: {}", out.path().string(), error),
                        kLogError);
                ++result_.errors;
                done_ += entry.size - offset;
                report();
                return;
            }
            offset += n;
            done_ += n;
            report();
        }
        if (!out.finish(entry.size, entry.modifyTime)) {
            PostLog(volume_.log, "error", fmt::format("Copy: cannot finish {}: {}", out.path().string(), out.errorText()),
                    kLogError);
            ++result_.errors;
            return;
        }
        ++result_.files;
        result_.bytes += entry.size;
        PostLog(volume_.log, kCopySource, fmt::format("Copied {} ({} bytes)", out.path().string(), entry.size), kLogInfo);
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
    std::vector<std::uint8_t> buffer_;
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

std::uint64_t copyTotal(const std::vector<const VmfsFileEntry *> &entries) {
    std::uint64_t total = 0;
    for (const VmfsFileEntry *e : entries)
        addTotal(*e, total);
    return total;
}

CopyOutResult copyOut(VmfsVolume &volume, const std::vector<const VmfsFileEntry *> &entries,
                      const std::filesystem::path &destination, const CopyProgress &progress,
                      const std::atomic<bool> *cancel) {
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
    Copier copier(volume, open.handle(), progress, cancel, copyTotal(entries));
    for (const VmfsFileEntry *e : entries)
        copier.copy(*e, destination);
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
