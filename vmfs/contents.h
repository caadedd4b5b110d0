// Reading an entry's bytes for the viewers, and copying entries out to a folder.
#pragma once

#include "base/hash.h"
#include "jobs/job_flags.h"
#include "vmfs/addressing.h"
#include "vmfs/volume.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ks {

// The viewers' request size.
constexpr std::uint32_t kEntryHeadSize = 2097152;
// Copy-out and found-file reads go in pieces of at most this size.
constexpr std::uint32_t kCopyPiece = 2097152;

// Reads the first n bytes of an entry into a new zeroed buffer (bytes not
// read stay zero); nothing when the device cannot be opened or the
// partition is not VMFS.
std::unique_ptr<std::uint8_t[]> readEntryHead(VmfsVolume &volume, const VmfsFileEntry &entry, std::uint32_t n,
                                              const std::atomic<bool> *cancel = &jobCancel);

// Reads n bytes of an entry at offset, whatever its source, on an open
// handle; false when the read failed. Ordinary entries go through readFile,
// found files through the metafile they were found in.
bool readEntryPiece(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &entry,
                    std::uint64_t offset, std::uint8_t *destination, std::uint32_t n);

// Called as each file starts, with the path it is written to.
using CopyItem = std::function<void(const std::string &path)>;

struct CopyOptions {
    bool dense = false;           // write holes and zero blocks as zeros instead of leaving them out
    bool hash = false;            // SHA-256 and MD5 of every file as it is written
    bool continueOnError = false; // unreadable ranges become zeros and are listed
    CopyItem item;                // told of each file as it starts (progress windows)
};

// One file written, for the copy report.
struct CopiedFile {
    std::filesystem::path path;  // where it was written
    std::string volumePath;      // where it lies on the volume
    std::uint64_t size = 0;
    std::uint32_t modifyTime = 0;
    std::uint32_t changeTime = 0;
    Digests digests;             // with CopyOptions::hash
    // [start, end) byte ranges that could not be read and were written as zeros.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> damaged;
};

struct CopyOutResult {
    std::uint64_t files = 0;   // files copied whole
    std::uint64_t bytes = 0;   // bytes of those files
    std::uint64_t errors = 0;  // files or folders that failed, or copied with unreadable ranges
    bool canceled = false;
    std::vector<CopiedFile> copied; // with hashes or damage maps asked for
};

// Called after every piece with the bytes done and the total to copy.
using CopyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Copies entries into the destination folder: files as files, directories
// and containers with their whole subtree. Existing names are never
// overwritten, names read from the volume never leave the folder, and
// modification times come from the entries. Every file and a summary are
// logged to volume.log.
// What is known to be empty (holes, blocks to be zeroed, found-file words
// that address nothing) is skipped with a seek and the file given its size at
// the end, unless options.dense asks for every byte to be written.
CopyOutResult copyOut(VmfsVolume &volume, const std::vector<const VmfsFileEntry *> &entries,
                      const std::filesystem::path &destination, const CopyProgress &progress = {},
                      const std::atomic<bool> *cancel = &jobCancel, const CopyOptions &options = {});

// Data or zeros at an entry's offset, whatever its source (found files too).
Piece entryPieceAt(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &entry,
                   std::uint64_t offset);

// "/Root/vm/disk.vmdk": the entry's path from its top-level container.
std::string volumePathOf(const VmfsVolume &volume, const VmfsFileEntry &entry);

// The bytes copyOut would copy for these entries (the progress total).
std::uint64_t copyTotal(const std::vector<const VmfsFileEntry *> &entries);

// A name read from the volume made safe as one path component: "/", NUL and
// control characters become "_", and "", "." and ".." get a "_" in front.
std::string safeFileName(const std::string &name);

// "hhhh:mm:ss  remaining" for the part not done yet, from the time spent so far.
std::string formatRemaining(std::uint64_t done, std::uint64_t total, std::uint64_t elapsedMs);

} // namespace ks
