/*
 * Checks the numbers of an ext volume and reads its inodes and block-mapped files through a
 * caller's read function. An ExtCheck comes only from open, which rejects a zero divisor or an
 * oversized shift before using it, so the later arithmetic can lean on those limits. Inode numbers
 * go through a group descriptor to a table offset and then to bytes held in a one-piece cache.
 * File reads take the block map copied from an inode and resolve it through a small cache of
 * pointer blocks. Those caches change during lookups, so calls on one object must not overlap.
 */
#include "partitions/ext_check.h"

#include "base/bytes.h"
#include "base/saturating.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace ks {

namespace {

constexpr std::uint64_t kSuperblockAt = 1024;
constexpr std::uint16_t kMagic = 0xEF53;
constexpr std::uint32_t kMaxLogBlockSize = 6; // 64 KiB blocks at most

// Superblock fields.
constexpr std::size_t kInodesCount = 0x00;
constexpr std::size_t kBlocksCountLo = 0x04;
constexpr std::size_t kFirstDataBlock = 0x14;
constexpr std::size_t kLogBlockSize = 0x18;
constexpr std::size_t kBlocksPerGroup = 0x20;
constexpr std::size_t kInodesPerGroup = 0x28;
constexpr std::size_t kMagicAt = 0x38;
constexpr std::size_t kRevLevel = 0x4C;
constexpr std::size_t kInodeSizeAt = 0x58;
constexpr std::size_t kFeatureIncompat = 0x60;
constexpr std::size_t kFeatureRoCompat = 0x64;
constexpr std::size_t kDescSize = 0xFE;
constexpr std::size_t kBlocksCountHi = 0x150;

constexpr std::uint32_t kIncompatExtents = 0x40;
constexpr std::uint32_t kIncompat64Bit = 0x80;
constexpr std::uint32_t kRoCompatLargeFile = 0x2;

// Group descriptor fields.
constexpr std::size_t kInodeTableLo = 0x08;
constexpr std::size_t kInodeTableHi = 0x28;

// Inode fields.
constexpr std::size_t kMode = 0x00;
constexpr std::size_t kSizeLo = 0x04;
constexpr std::size_t kFlags = 0x20;
constexpr std::size_t kSizeHigh = 0x6C;
constexpr std::size_t kBlockMap = 0x28;
constexpr std::uint64_t kDirectBlocks = 12;
constexpr std::uint32_t kFlagExtents = 0x80000;
constexpr std::uint32_t kFlagInlineData = 0x10000000;
constexpr std::uint16_t kTypeMask = 0xF000;
constexpr std::uint16_t kTypeFolder = 0x4000;
constexpr std::uint16_t kTypeFile = 0x8000;
constexpr std::uint16_t kTypeLink = 0xA000;
// The fifteen pointers of four bytes each give 60 bytes of room.
constexpr std::uint32_t kLinkInPointers = 60;
constexpr std::size_t kOldInodeSize = 128;

// A multiple of every inode size open accepts, since those are powers of two up to 64 KiB. Pieces
// therefore hold whole inodes.
constexpr std::size_t kScanPiece = 1 << 20;

bool powerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

} // namespace

// The checks run in dependency order: block size, block count, group sizes, inode size, then the
// totals built from them. Each failure sets why and returns before the bad number is used.
std::optional<ExtCheck> ExtCheck::open(PartitionRead read, std::uint64_t partitionBytes, std::string &why) {
    std::uint8_t raw[1024];
    if (!read(kSuperblockAt, raw, sizeof raw)) {
        why = "the ext superblock cannot be read";
        return std::nullopt;
    }
    const ByteView sb(raw, sizeof raw);
    // ext2/3/4 is little-endian on every machine; the magic read the other
    // way round is not an ext volume that can be trusted.
    if (sb.le16(kMagicAt) != kMagic) {
        why = fmt::format("ext superblock magic {:#06x} is not {:#06x}", sb.le16(kMagicAt), kMagic);
        return std::nullopt;
    }
    ExtCheck c;
    c.read_ = std::move(read);
    c.partitionBytes_ = partitionBytes;
    const std::uint32_t logBlock = sb.le32(kLogBlockSize);
    // Tested before the shift below, which would be undefined for a count of 32 or more. A field
    // of 2 gives 1024 << 2 = 4096 bytes.
    if (logBlock > kMaxLogBlockSize) {
        why = fmt::format("ext block size field {} means blocks over 64 KiB", logBlock);
        return std::nullopt;
    }
    c.blockSize_ = 1024u << logBlock;
    const std::uint32_t incompat = sb.le32(kFeatureIncompat);
    c.blockCount_ = sb.le32(kBlocksCountLo);
    if (incompat & kIncompat64Bit)
        c.blockCount_ |= static_cast<std::uint64_t>(sb.le32(kBlocksCountHi)) << 32;
    const std::uint32_t firstData = sb.le32(kFirstDataBlock);
    // Keeps the subtraction in the group count from wrapping below zero.
    if (c.blockCount_ <= firstData) {
        why = fmt::format("ext block count {} does not reach past the first data block {}", c.blockCount_, firstData);
        return std::nullopt;
    }
    const std::uint32_t blocksPerGroup = sb.le32(kBlocksPerGroup);
    c.inodesPerGroup_ = sb.le32(kInodesPerGroup);
    // A group's inode bitmap is one block.
    if (blocksPerGroup == 0 || c.inodesPerGroup_ == 0 || c.inodesPerGroup_ > 8ull * c.blockSize_) {
        why = fmt::format("ext groups of {} blocks and {} inodes (at most {} inodes fit a group's bitmap)",
                          blocksPerGroup, c.inodesPerGroup_, 8ull * c.blockSize_);
        return std::nullopt;
    }
    // Revision 0 has no size field: its inodes are 128 bytes.
    const std::uint16_t inodeSize = sb.le16(kInodeSizeAt);
    if (sb.le32(kRevLevel) == 0 && inodeSize == 0) {
        // A size of 0 makes inodeOffset and scanInodes give up at once. Only the table size check
        // further down still reckons with 128 bytes.
        c.inodeSize_ = 0;
    } else if (!powerOfTwo(inodeSize) || inodeSize < kOldInodeSize || inodeSize > c.blockSize_) {
        why = fmt::format("ext inode size {} is not a power of two from {} to the block size {}", inodeSize,
                          kOldInodeSize, c.blockSize_);
        return std::nullopt;
    } else {
        c.inodeSize_ = inodeSize;
    }
    // Rounds up so that a short last group counts: 20481 blocks with first data block 1 and 8192
    // blocks per group give 20480 / 8192 = 2.5, so 3 groups.
    c.groups_ = (c.blockCount_ - firstData + blocksPerGroup - 1) / blocksPerGroup;
    c.inodeCount_ = sb.le32(kInodesCount);
    const std::uint64_t groupInodes = mulSat(c.groups_, c.inodesPerGroup_);
    if (c.inodeCount_ > groupInodes) {
        why = fmt::format("ext inode count {} is more than {} groups of {} inodes hold", c.inodeCount_, c.groups_,
                          c.inodesPerGroup_);
        return std::nullopt;
    }
    // Compares the room all inodes need with both the volume and the partition: 8192 inodes of 256
    // bytes need 2 MiB.
    const std::uint64_t tables = mulSat(c.inodeCount_, std::max<std::uint64_t>(c.inodeSize_, kOldInodeSize));
    const std::uint64_t volumeBytes = mulSat(c.blockCount_, c.blockSize_);
    if (tables > volumeBytes || tables > partitionBytes) {
        why = fmt::format("ext inode tables of {} bytes ({} inodes) do not fit in the volume ({} bytes) or the "
                          "partition ({} bytes)",
                          tables, c.inodeCount_, volumeBytes, partitionBytes);
        return std::nullopt;
    }
    // Where the reader looks for the descriptors: in the block after the
    // superblock, each as long as the descriptor size field says (32 at
    // least), with 64-bit table addresses on 64-bit ext4.
    c.descSize_ = std::max<std::uint32_t>(sb.le16(kDescSize), 32);
    // The 64-bit flag alone widens the block count, but table addresses are widened only if
    // extents are on and the descriptor is at least 64 bytes long.
    c.wideDescriptors_ = (incompat & kIncompatExtents) && (incompat & kIncompat64Bit) && sb.le16(kDescSize) >= 64;
    c.largeFiles_ = sb.le32(kFeatureRoCompat) & kRoCompatLargeFile;
    return c;
}

// Gives the first block of a group's inode table, or nullopt when the group does not exist, its
// descriptor cannot be read or the address lies past the volume.
std::optional<std::uint64_t> ExtCheck::inodeTable(std::uint64_t group) {
    if (group >= groups_)
        return std::nullopt;
    // Rounds 2048, the end of the superblock, up to a block boundary: 2048 with 1 KiB blocks, 4096
    // with 4 KiB blocks.
    const std::uint64_t descriptors = (2048 + blockSize_ - 1) / blockSize_ * blockSize_;
    // Zeroed because a 32-byte descriptor fills only half of it. A longer descriptor is cut to 64
    // bytes here, while the step between groups stays the full descSize_.
    std::uint8_t raw[64] = {};
    if (!read_(addSat(descriptors, mulSat(group, descSize_)), raw, std::min<std::size_t>(descSize_, sizeof raw)))
        return std::nullopt;
    const ByteView d(raw, sizeof raw);
    std::uint64_t table = d.le32(kInodeTableLo);
    if (wideDescriptors_)
        table |= static_cast<std::uint64_t>(d.le32(kInodeTableHi)) << 32;
    if (table >= blockCount_)
        return std::nullopt;
    return table;
}

// Needs inodeSize_ readable bytes. As that is at least 128 whenever an inode is reached, all the
// fields used lie inside.
std::string ExtCheck::fault(std::uint64_t inode, const std::uint8_t *bytes) const {
    const ByteView v(bytes, inodeSize_);
    const std::uint16_t type = v.le16(kMode) & kTypeMask;
    const std::uint32_t flags = v.le32(kFlags);
    std::uint64_t size = v.le32(kSizeLo);
    // The high half counts only for regular files on volumes with the large-file feature; a folder
    // is judged by its low 32 bits.
    if (type == kTypeFile && largeFiles_)
        size |= static_cast<std::uint64_t>(v.le32(kSizeHigh)) << 32;
    // Inline data is kept in the inode's block map and its extended
    // attribute space, so an inline file is never longer than its inode.
    if ((flags & kFlagInlineData) && !(flags & kFlagExtents) && size > inodeSize_)
        return fmt::format("inode {} claims {} bytes of inline data, more than its inode of {} bytes holds", inode,
                           size, inodeSize_);
    // Every block of a folder is allocated on the volume.
    if (type == kTypeFolder && size > partitionBytes_)
        return fmt::format("folder inode {} claims {} bytes, more than the partition's {}", inode, size,
                           partitionBytes_);
    return {};
}

std::optional<std::uint64_t> ExtCheck::inodeOffset(std::uint64_t inode) {
    if (inodeSize_ == 0 || inode == 0 || inode > inodeCount_)
        return std::nullopt;
    // Inode numbers start at 1: with 8192 inodes per group, inode 8192 is index 8191 of group 0
    // and inode 8193 is index 0 of group 1.
    const std::uint64_t group = (inode - 1) / inodesPerGroup_;
    const std::uint64_t index = (inode - 1) % inodesPerGroup_;
    const auto table = inodeTable(group);
    if (!table)
        return std::nullopt;
    const std::uint64_t at = addSat(mulSat(*table, blockSize_), index * inodeSize_);
    // Subtracting on the right avoids an overflowing sum, and leaves only offsets whose whole
    // inode lies in the partition.
    if (at >= partitionBytes_ || partitionBytes_ - at < inodeSize_)
        return std::nullopt;
    return at;
}

bool ExtCheck::inodeReadable(std::uint64_t inode) { return inodeBytes(inode) != nullptr; }

// The pointer leads into piece_ or single_ and holds only until the next call, so callers use it
// or copy from it at once.
const std::uint8_t *ExtCheck::inodeBytes(std::uint64_t inode) {
    const auto found = inodeOffset(inode);
    if (!found)
        return nullptr;
    const std::uint64_t at = *found;
    // Rounds down to a 1 MiB boundary: offset 3200000 falls in the piece at 3145728, 54272 bytes
    // in. Tables start on a block boundary and inode sizes divide the block size, so no inode
    // straddles two pieces.
    const std::uint64_t pieceAt = at / kScanPiece * kScanPiece;
    if (piece_.empty() || pieceAt_ != pieceAt) {
        piece_.assign(std::min<std::uint64_t>(kScanPiece, partitionBytes_ - pieceAt), 0);
        if (!read_(pieceAt, piece_.data(), piece_.size())) {
            // A bad sector elsewhere in the piece: the inode on its own.
            piece_.clear();
            // With piece_ left empty, pieceAt_ is not believed next time, and the next lookup
            // tries its piece again before falling back to a single inode.
            single_.resize(inodeSize_);
            return read_(at, single_.data(), single_.size()) ? single_.data() : nullptr;
        }
        pieceAt_ = pieceAt;
    }
    return piece_.data() + (at - pieceAt);
}

std::string ExtCheck::inodeFault(std::uint64_t inode) {
    const std::uint8_t *bytes = inodeBytes(inode);
    return bytes ? fault(inode, bytes) : std::string();
}

// Returns a copy, so the map outlives later inode lookups and can be passed to readMapped many
// times.
std::optional<ExtCheck::BlockMap> ExtCheck::blockMap(std::uint64_t inode) {
    const std::uint8_t *bytes = inodeBytes(inode);
    if (!bytes)
        return std::nullopt;
    const ByteView v(bytes, inodeSize_);
    // A short link's target is kept in the pointers themselves.
    const std::uint16_t type = v.le16(kMode) & kTypeMask;
    if (type == kTypeFolder || (type == kTypeLink && v.le32(kSizeLo) < kLinkInPointers) ||
        (v.le32(kFlags) & (kFlagExtents | kFlagInlineData)))
        return std::nullopt;
    BlockMap map;
    for (std::size_t i = 0; i < map.size(); ++i)
        map[i] = v.le32(kBlockMap + 4 * i);
    return map;
}

// The returned entries stay valid until their slot is reused, four newly loaded blocks later at
// the latest.
const std::uint32_t *ExtCheck::pointerBlock(std::uint64_t block, std::string &why) {
    // Unused slots carry block number 0, so the test for entries keeps them from matching.
    for (const Pointers &p : pointers_)
        if (!p.entries.empty() && p.block == block)
            return p.entries.data();
    if (block >= blockCount_) {
        why = fmt::format("pointer block {} is past the volume's {} blocks", block, blockCount_);
        return nullptr;
    }
    // Reads into a separate buffer, so a failed read leaves the cached blocks untouched.
    std::vector<std::uint8_t> raw(blockSize_);
    if (!read_(block * blockSize_, raw.data(), raw.size())) {
        why = fmt::format("pointer block {} cannot be read", block);
        return nullptr;
    }
    // Slots are replaced in turn. A triple-indirect walk needs three, so its whole path stays
    // cached while neighbouring blocks are looked up.
    Pointers &p = pointers_[nextPointers_];
    nextPointers_ = (nextPointers_ + 1) % pointers_.size();
    p.block = block;
    p.entries.resize(blockSize_ / 4);
    const ByteView view(raw.data(), raw.size());
    for (std::size_t i = 0; i < p.entries.size(); ++i)
        p.entries[i] = view.le32(4 * i);
    return p.entries.data();
}

// With 1 KiB blocks a pointer block has 256 entries. Logical block 300 becomes 288 after the
// direct blocks and 32 after the single tree, so the walk starts at map[13] and takes slot 32 /
// 256 = 0, then slot 32.
std::optional<std::uint64_t> ExtCheck::mapBlock(const BlockMap &map, std::uint64_t logical, std::string &why) {
    const std::uint64_t per = blockSize_ / 4;
    if (logical < kDirectBlocks)
        return map[logical];
    // The single, double and triple indirect trees, in turn.
    logical -= kDirectBlocks;
    std::uint64_t reach = per;
    for (int level = 1; level <= 3; ++level, reach *= per) {
        if (logical >= reach) {
            logical -= reach;
            continue;
        }
        std::uint64_t block = map[kDirectBlocks + level - 1];
        // span is the number of file blocks one entry covers at this level. A zero pointer at any
        // level ends the walk, making everything below it a hole.
        for (std::uint64_t span = reach / per; block != 0; span /= per) {
            const std::uint32_t *entries = pointerBlock(block, why);
            if (!entries)
                return std::nullopt;
            block = entries[logical / span % per];
            // Leaves before span is divided down to 0, which the slot calculation would then
            // divide by.
            if (span == 1)
                break;
        }
        return block;
    }
    why = fmt::format("block {} of the file is past what a block map reaches", logical);
    return std::nullopt;
}

// Each turn finds the longest run from the current offset and handles it with one read or one
// fill. On -1 the buffer may already hold earlier runs.
std::int64_t ExtCheck::readMapped(const BlockMap &map, std::uint64_t offset, void *out, std::size_t n,
                                  std::string &why) {
    auto *to = static_cast<std::uint8_t *>(out);
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t at = offset + done;
        const std::uint64_t logical = at / blockSize_;
        const auto first = mapBlock(map, logical, why);
        if (!first)
            return -1;
        // The run of blocks that follow on the volume (or of holes).
        std::size_t length = std::min<std::uint64_t>(n - done, blockSize_ - at % blockSize_);
        // With 1 KiB blocks, 3000 bytes at offset 1500 start with 548 bytes of logical block 1; if
        // the next blocks follow on, it adds 1024, 1024 and 404 for a single read.
        for (std::uint64_t next = logical + 1; done + length < n; ++next) {
            // A failed look-ahead only ends the run. The next turn meets the same block as its
            // first one and reports the error then.
            std::string ignored;
            const auto block = mapBlock(map, next, ignored);
            if (!block || (*first == 0 ? *block != 0 : *block != *first + (next - logical)))
                break;
            length += std::min<std::uint64_t>(n - done - length, blockSize_);
        }
        if (*first == 0) {
            std::memset(to + done, 0, length);
        } else {
            const std::uint64_t from = *first * blockSize_ + at % blockSize_;
            // mapBlock hands out data pointers unchecked, so the bound on the run's first block is
            // tested here.
            if (*first >= blockCount_ || !read_(from, to + done, length)) {
                why = fmt::format("block {} cannot be read", *first);
                return -1;
            }
        }
        done += length;
    }
    return static_cast<std::int64_t>(done);
}

// An unreadable descriptor or piece ends the whole scan with "", so an empty result does not mean
// that every table was read.
std::string ExtCheck::scanInodes() {
    if (inodeSize_ == 0)
        return {};
    std::vector<std::uint8_t> bytes;
    // The second condition skips groups beyond the last inode and keeps inodeCount_ - first from
    // wrapping.
    for (std::uint64_t group = 0; group < groups_ && group * inodesPerGroup_ < inodeCount_; ++group) {
        const auto table = inodeTable(group);
        if (!table)
            return {};
        const std::uint64_t first = group * inodesPerGroup_;
        const std::uint64_t start = mulSat(*table, blockSize_);
        if (start >= partitionBytes_)
            return {};
        // The inodes of the group that lie in the partition.
        const std::uint64_t count = std::min<std::uint64_t>(
            {inodesPerGroup_, inodeCount_ - first, (partitionBytes_ - start) / inodeSize_});
        for (std::uint64_t done = 0; done < count;) {
            // With 256-byte inodes a piece holds 4096, so a full group of 8192 takes two reads.
            const std::uint64_t n = std::min<std::uint64_t>(count - done, kScanPiece / inodeSize_);
            bytes.resize(n * inodeSize_);
            if (!read_(start + done * inodeSize_, bytes.data(), bytes.size()))
                return {};
            for (std::uint64_t i = 0; i < n; ++i) {
                // The 1 turns the zero-based position back into an inode number.
                std::string why = fault(first + done + i + 1, bytes.data() + i * inodeSize_);
                if (!why.empty())
                    return why;
            }
            done += n;
        }
    }
    return {};
}

} // namespace ks
