// A guest file system as folders and files by path, for a file-system mount:
// names escaped where a folder cannot show them, a folder read once and kept,
// and a live name shown before a deleted one of the same spelling (which is
// then left out, as path lookups take the live one).
#pragma once

#include "partitions/tsk_fs.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ks {

class GuestFiles {
public:
    // The file system must outlive the object; calls may come from several threads.
    explicit GuestFiles(GuestFileSystem &fs);

    using Children = std::vector<std::pair<std::string, GuestEntry>>;

    // The entry a path of escaped names gives ("/" the root); nothing when
    // no entry matches.
    std::optional<GuestEntry> lookup(std::string_view path);
    // A folder's children by escaped name (empty when it cannot be read).
    Children list(const GuestEntry &folder);
    // Reads up to n bytes at offset (clipped to the size); the count, or -1
    // when the file system could not be read.
    std::int64_t read(const GuestEntry &file, std::uint64_t offset, std::uint8_t *out, std::uint32_t n);

private:
    const Children &childrenOf(const GuestEntry &folder);

    GuestFileSystem &fs_;
    std::mutex mutex_;
    std::map<std::uint64_t, Children> children_; // by folder inode
    std::map<std::uint64_t, std::unordered_map<std::string, std::size_t>> byName_;
};

} // namespace ks
