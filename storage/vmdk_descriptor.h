// The text descriptor of a virtual disk: its extents in order, and the
// parent it was made from when it is a snapshot link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

struct VmdkExtentLine {
    std::string access;        // RW, RDONLY, NOACCESS
    std::uint64_t sectors = 0; // 512-byte sectors the extent gives the disk
    std::string type;          // FLAT, VMFS, SPARSE, VMFSSPARSE, SESPARSE, ZERO, VMFSRDM, ...
    std::string file;          // name as written, relative to the descriptor's folder
    std::uint64_t offset = 0;  // flat extents: first sector inside the file
};

struct VmdkDescriptor {
    std::string createType;
    std::string parentHint;    // parentFileNameHint; empty for a base disk
    std::vector<VmdkExtentLine> extents;
    std::uint64_t sectors() const;
};

// Whether the first bytes of a file are a descriptor's text.
bool looksLikeVmdkDescriptor(std::string_view head);

// Parses a descriptor; nothing, with why set, when it names no extent or an
// extent line cannot be read.
std::optional<VmdkDescriptor> parseVmdkDescriptor(std::string_view text, std::string *why = nullptr);

// The last component of a name written in a descriptor ("/vmfs/volumes/x/vm/a.vmdk" gives "a.vmdk").
std::string descriptorFileName(const std::string &name);

} // namespace ks
