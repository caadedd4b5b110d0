// Copying a tree of folders and files out to a folder of the machine, for
// any reader that can list a folder and read a file: guest file systems use
// it; the rules are those of the VMFS copy-out (new names only, names kept
// inside the destination, cancel between pieces, a summary line).
#pragma once

#include "base/log.h"
#include "vmfs/contents.h"

#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ks {

struct CopyNode {
    std::string name;
    bool folder = false;
    bool deleted = false;          // copied after the live names of its folder
    std::uint64_t size = 0;
    std::uint32_t modifyTime = 0;
    std::uint64_t identity = 0;    // folders: a folder met again below itself is a loop
    std::any item;                 // the reader's own record
};

class CopySource {
public:
    virtual ~CopySource() = default;
    // A folder's entries; nothing when it cannot be read (the reader logs why).
    virtual std::optional<std::vector<CopyNode>> children(const CopyNode &folder) = 0;
    // n bytes of a file at offset; false when they cannot all be read.
    virtual bool read(const CopyNode &file, std::uint64_t offset, std::uint8_t *out, std::uint32_t n) = 0;
};

// Copies the nodes (folders with everything below them) into destination,
// logging every file and a summary to log.
CopyOutResult copyTree(CopySource &source, const std::vector<CopyNode> &nodes,
                       const std::filesystem::path &destination, LogSink *log, const CopyProgress &progress = {},
                       const std::atomic<bool> *cancel = &jobCancel);

} // namespace ks
