// Copying a tree of folders and files out to a folder of the machine, for
// any reader that can list a folder and read a file: the VMFS volume and the
// guest file systems both copy through it. New names only, names kept inside
// the destination, sparse output, hashes, damage maps, cancel between pieces
// and one summary line.
#pragma once

#include "base/hash.h"
#include "base/log.h"
#include "jobs/job_flags.h"
#include "vmfs/addressing.h"

#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ks {

// Copy-out and found-file reads go in pieces of at most this size.
constexpr std::uint32_t kCopyPiece = 2097152;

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

// A name read from the volume made safe as one path component: "/", NUL and
// control characters become "_", and "", "." and ".." get a "_" in front.
std::string safeFileName(const std::string &name);

struct CopyNode {
    std::string name;
    bool folder = false;
    bool deleted = false;          // copied after the live names of its folder
    std::uint64_t size = 0;
    std::uint32_t modifyTime = 0;
    std::uint32_t changeTime = 0;
    std::uint64_t identity = 0;    // folders: a folder met again below itself is a loop
    std::string path;              // where it lies on its volume (for reports); empty: "/name"
    // A file the reader lists but cannot read at all (its size and blocks
    // are lost with its metadata): why. It is a copy error, and no file is
    // written for it.
    std::string unreadable;
    std::any item;                 // the reader's own record
};

// A folder's entries. partial: some could not be read (the reader logs
// why); the folder then counts as an error and what was read is copied.
struct CopyChildren {
    std::vector<CopyNode> nodes;
    bool partial = false;
};

class CopySource {
public:
    virtual ~CopySource() = default;
    // A folder's entries; nothing when it cannot be read (the reader logs why).
    virtual std::optional<CopyChildren> children(const CopyNode &folder) = 0;
    // n bytes of a file at offset; false when they cannot all be read.
    virtual bool read(const CopyNode &file, std::uint64_t offset, std::uint8_t *out, std::uint32_t n) = 0;
    // What lies at offset without reading it: data, or zeros known to be
    // empty (skipped with a seek in a sparse copy). Readers that cannot tell
    // say data up to the end.
    virtual Piece pieceAt(const CopyNode &file, std::uint64_t) { return {PieceKind::Data, file.size}; }
    // True for readers that cannot tell where a file is empty: runs of zero
    // bytes they read are then left out of a sparse copy instead.
    virtual bool zerosReadAreHoles() const { return false; }
    // Holds the reader's own log lines back while a failed piece is read
    // again in small parts (the damage is logged once per file instead).
    virtual void quiet(bool) {}
    // The smallest part such a piece is read again in.
    virtual std::uint32_t sectorSize() const { return 512; }
};

// Copies the nodes (folders with everything below them) into destination,
// logging every file and a summary to log. Existing names are never
// overwritten, names read from the volume never leave the folder,
// modification times come from the nodes.
CopyOutResult copyTree(CopySource &source, const std::vector<CopyNode> &nodes,
                       const std::filesystem::path &destination, LogSink *log, const CopyProgress &progress = {},
                       const std::atomic<bool> *cancel = &jobCancel, const CopyOptions &options = {});

} // namespace ks
