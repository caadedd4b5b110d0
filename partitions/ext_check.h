// Numbers of an ext2/3/4 volume checked before the guest reader walks it.
// The reader trusts a few fields: an inode's size becomes an allocation, a
// folder's size the length of a block-map walk, the superblock's counts the
// length of the orphan search. Each check here is a limit the format itself
// sets, so a volume that breaks one is damaged, never merely unusual.
#pragma once

#include <array>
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
    // Whether the inode's own bytes can be read (alone, when a bad sector
    // elsewhere in its piece of the table fails the piece).
    bool inodeReadable(std::uint64_t inode);
    // The first such fault in the inode tables, or "". The tables are read
    // in large pieces, group by group, as far as they lie in the partition.
    std::string scanInodes();

    // The twelve direct and three indirect block pointers of an inode whose
    // bytes they map (ext2/3, and ext4 inodes without extents or inline
    // data); nullopt for a folder, a link kept in the pointers, or an inode
    // that cannot be read.
    using BlockMap = std::array<std::uint32_t, 15>;
    std::optional<BlockMap> blockMap(std::uint64_t inode);
    // Reads n bytes at offset of such a file, holes as zeros, contiguous
    // blocks in one read: the count, or -1 with why set. The guest reader
    // builds a run list a run at a time in quadratic time and walks every
    // slot of a triple-indirect block, so a file past the double-indirect
    // reach (64 MiB with 1 KiB blocks, 4 GiB with 4 KiB blocks) took it
    // minutes to hours.
    std::int64_t readMapped(const BlockMap &map, std::uint64_t offset, void *out, std::size_t n, std::string &why);

    std::uint32_t blockSize() const { return blockSize_; }
    std::uint32_t inodeSize() const { return inodeSize_; }
    std::uint64_t inodeCount() const { return inodeCount_; }

private:
    ExtCheck() = default;
    std::optional<std::uint64_t> inodeTable(std::uint64_t group);
    std::string fault(std::uint64_t inode, const std::uint8_t *bytes) const;
    std::optional<std::uint64_t> inodeOffset(std::uint64_t inode);
    const std::uint8_t *inodeBytes(std::uint64_t inode);
    // The block holding a file's logical block: 0 for a hole, nullopt with
    // why set when a pointer is past the volume or cannot be read.
    std::optional<std::uint64_t> mapBlock(const BlockMap &map, std::uint64_t logical, std::string &why);
    const std::uint32_t *pointerBlock(std::uint64_t block, std::string &why);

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
    std::vector<std::uint8_t> single_; // an inode read alone, its piece failing
    // Pointer blocks read last, one for each level of a walk down the map.
    struct Pointers {
        std::uint64_t block = 0;
        std::vector<std::uint32_t> entries;
    };
    std::array<Pointers, 4> pointers_;
    std::size_t nextPointers_ = 0;
};

} // namespace ks
