// Numbers of an ext2/3/4 volume checked before the guest reader walks it.
// The reader trusts a few fields: an inode's size becomes an allocation, a
// folder's size the length of a block-map walk, the superblock's counts the
// length of the orphan search. Each check here is a limit the format itself
// sets, so a volume that breaks one is damaged, never merely unusual.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ks {

// Reads n bytes at an offset of the partition; false when they are not there.
using PartitionRead = std::function<bool(std::uint64_t offset, void *out, std::size_t n)>;

class ExtCheck {
public:
    // The superblock's layout; nullopt with why set ("inode size 96 ...")
    // when one of its numbers is impossible.
    static std::optional<ExtCheck> open(PartitionRead read, std::uint64_t partitionBytes, std::string &why);

    // Why the inode cannot be what it claims, or "" (also when it cannot be
    // read: the reader then fails on its own).
    std::string inodeFault(std::uint64_t inode);
    // The first such fault in the inode tables, or "". The tables are read
    // in large pieces, group by group, as far as they lie in the partition.
    std::string scanInodes();

    std::uint32_t blockSize() const { return blockSize_; }
    std::uint32_t inodeSize() const { return inodeSize_; }
    std::uint64_t inodeCount() const { return inodeCount_; }

private:
    ExtCheck() = default;
    std::optional<std::uint64_t> inodeTable(std::uint64_t group);
    std::string fault(std::uint64_t inode, const std::uint8_t *bytes) const;

    PartitionRead read_;
    std::uint64_t partitionBytes_ = 0;
    std::uint32_t blockSize_ = 0;
    std::uint32_t inodeSize_ = 0;
    std::uint32_t inodesPerGroup_ = 0;
    std::uint64_t inodeCount_ = 0;
    std::uint64_t blockCount_ = 0;
    std::uint64_t groups_ = 0;
    std::uint32_t descSize_ = 0;
    bool wideDescriptors_ = false;
    bool largeFiles_ = false;
    // The last piece of an inode table read, for the inodes of one folder.
    std::uint64_t pieceAt_ = 0;
    std::vector<std::uint8_t> piece_;
};

} // namespace ks
