/*
 * Finds the DDF metadata on a RAID member disk and decodes it into the disk's own reference, its
 * config records and the disk and virtual disk tables. probeDdf looks for an anchor near the end
 * of the disk, loads the primary and secondary headers it names, and hands them to readRecords,
 * newest first, until one yields metadata. The Reader is shared by these steps and carries the
 * block size the anchor was found with, so the anchor must be settled before an LBA is read.
 * Reasons for failure travel as text: a fatal one ends in the probe's error, a lesser one in the
 * metadata's problems.
 */
#include "raid/ddf_metadata.h"

#include "base/bytes.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <zlib.h>

namespace ks {

namespace {

constexpr std::uint32_t kBlock = 512;
constexpr std::uint32_t kLargeBlock = 4096;
constexpr std::uint32_t kPdRecordsSignature = 0x22222222;
constexpr std::uint32_t kPdDataSignature = 0x33333333;
constexpr std::uint32_t kVdRecordsSignature = 0xDDDDDDDD;
constexpr std::uint32_t kConfigSignature = 0xEEEEEEEE;
// Values of the type byte at 0x70 of a header.
constexpr std::uint8_t kAnchor = 0, kPrimary = 1, kSecondary = 2;
// Upper bound on the elements of one config record, checked before the count is used to size or
// index anything. At the bound a record needs 512 + 12 * 4096 = 49664 bytes.
constexpr std::uint16_t kMaxElements = 4096;
constexpr std::size_t kEntryBytes = 64;
// Where a config record's member references begin. The start LBAs follow directly after the last
// reference slot.
constexpr std::size_t kRefTable = 0x200;
// Section sizes accepted: the record tables hold at most 65535 entries of
// 64 bytes; config records at most 8 MiB in all.
constexpr std::uint64_t kMaxTableBytes = 8200 * kBlock;
// 8 MiB, which is 16384 blocks of 512 bytes or 2048 blocks of 4096.
constexpr std::uint64_t kMaxConfigBytes = 16384 * kBlock;
constexpr std::uint32_t kSearchPiece = 1u << 20;

// The values are positions, not just labels: readSection uses them to index both the header's
// offset and length pairs at 0xC0 and its table of names, so the order must not change.
enum Section { kController = 0, kPdRecords = 1, kVdRecords = 2, kConfigs = 3, kPdData = 4 };

bool allOnes(const std::uint8_t *p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0xFF; });
}

DdfGuid guidAt(const ByteView &v, std::size_t offset) {
    DdfGuid guid{};
    for (std::size_t i = 0; i < guid.size(); ++i)
        guid[i] = v.u8(offset + i);
    return guid;
}

bool crcMatches(const std::vector<std::uint8_t> &bytes) { return ddfCrcMatches(bytes.data(), bytes.size()); }

// A one-block structure (header, PD data): its CRC covers the block, or on
// a 4096-byte block the structure's own 512 bytes.
bool blockCrcMatches(const std::uint8_t *bytes, std::size_t blockBytes) {
    return ddfCrcMatches(bytes, blockBytes) || (blockBytes > kBlock && ddfCrcMatches(bytes, kBlock));
}

// Reads the member disk in blocks or bytes and adds up what was read. It starts with 512-byte
// blocks; probeDdf switches it once the anchor shows the real size, which changes what each later
// LBA means.
class Reader {
public:
    // A negative size becomes 0, so that blocks() is 0 and block reads are refused. The handle is
    // kept by reference and must outlive the reader; bytesRead may be null.
    Reader(const DeviceHandle &member, std::int64_t size, std::uint64_t *bytesRead)
        : member_(member), size_(static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0))), bytesRead_(bytesRead) {}
    std::uint64_t size() const { return size_; }
    std::uint32_t blockBytes() const { return blockBytes_; }
    void useBlocks(std::uint32_t bytes) { blockBytes_ = bytes; }
    std::uint64_t blocks() const { return size_ / blockBytes_; }

    // count blocks at lba; false when they are not all on the disk or
    // cannot be read.
    bool read(std::uint64_t lba, std::uint32_t count, std::vector<std::uint8_t> &out) {
        // The buffer is sized before the range is checked, so callers must bound count first.
        // readSection does so with its maxBytes.
        out.assign(std::size_t{count} * blockBytes_, 0);
        // Subtracting after the lba test cannot wrap, whereas lba + count could. With 1000 blocks
        // and lba 990, a count of 10 passes and 11 is refused.
        if (count == 0 || lba >= blocks() || count > blocks() - lba)
            return false;
        return readBytes(lba * blockBytes_, out.data(), static_cast<std::uint32_t>(out.size()));
    }

    // A short read counts towards bytesRead but is still a failure; the caller must not use the
    // partly filled buffer.
    bool readBytes(std::uint64_t offset, std::uint8_t *out, std::uint32_t n) {
        const std::uint32_t got = readDevice(member_, out, n, static_cast<std::int64_t>(offset));
        if (bytesRead_)
            *bytesRead_ += got;
        return got == n;
    }

private:
    const DeviceHandle &member_;
    std::uint64_t size_;
    std::uint32_t blockBytes_ = kBlock;
    std::uint64_t *bytesRead_;
};

// A checked header block and where it was read. The lba is the base that section offsets are added
// to, so it must stay with the bytes.
struct Header {
    std::vector<std::uint8_t> bytes;
    std::uint64_t lba = 0;
    bool secondary = false;
    ByteView view() const { return ByteView(bytes.data(), bytes.size()); }
};

// A primary or secondary header: its own signature, CRC and type, and the
// anchor's container GUID and header places.
std::optional<Header> loadHeader(Reader &reader, const ByteView &anchor, std::uint64_t lba, std::uint8_t type,
                                 std::string &why) {
    const char *name = type == kPrimary ? "primary" : "secondary";
    Header h;
    h.lba = lba;
    h.secondary = type == kSecondary;
    if (!reader.read(lba, 1, h.bytes)) {
        why = fmt::format("the {} header's LBA {} is not on the disk", name, lba);
        return std::nullopt;
    }
    const ByteView v = h.view();
    if (v.be32(0) != kDdfSignature) {
        why = fmt::format("no {} header at LBA {}", name, lba);
        return std::nullopt;
    }
    if (!blockCrcMatches(h.bytes.data(), h.bytes.size())) {
        why = fmt::format("the {} header's CRC does not match", name);
        return std::nullopt;
    }
    // Offset 8 holds the 24-byte GUID, 0x60 the primary's LBA and 0x68 the secondary's. Comparing
    // all three keeps out an intact header left by another container. It also works when the
    // anchor is itself a primary or secondary header, since the type is compared with the one
    // asked for.
    if (v.u8(0x70) != type || std::memcmp(h.bytes.data() + 8, anchor.data() + 8, 24) != 0 ||
        v.be64(0x60) != anchor.be64(0x60) || v.be64(0x68) != anchor.be64(0x68)) {
        why = fmt::format("the {} header does not match the anchor", name);
        return std::nullopt;
    }
    return h;
}

// Reads the section (its first readBlocks at most) once its length is
// within maxBytes.
bool readSection(Reader &reader, const Header &h, Section section, std::uint64_t maxBytes,
                 std::vector<std::uint8_t> &out, std::string &why, std::uint32_t readBlocks = UINT32_MAX) {
    static constexpr const char *kNames[] = {"controller", "PD records", "VD records", "config records", "PD data"};
    const ByteView v = h.view();
    // Each section has an 8-byte pair, offset then length, both in blocks. PD data, section 4, has
    // its offset at 0xE0 and its length at 0xE4.
    const std::uint32_t offset = v.be32(0xC0 + 8 * static_cast<std::size_t>(section));
    const std::uint32_t length = v.be32(0xC4 + 8 * static_cast<std::size_t>(section));
    // The limit is divided rather than the length multiplied, which keeps it right for both block
    // sizes: the table limit is 8200 blocks of 512 bytes but 1025 of 4096.
    if (length == 0 || length > maxBytes / reader.blockBytes()) {
        why = fmt::format("the {} section's length of {} blocks is out of range", kNames[section], length);
        return false;
    }
    // Offsets count from this header's own LBA, so the primary and the secondary each lead to
    // their own sections.
    if (!reader.read(h.lba + offset, std::min(length, readBlocks), out)) {
        why = fmt::format("the {} section (LBA {} + {}, {} blocks) is not on the disk", kNames[section], h.lba,
                          offset, length);
        return false;
    }
    return true;
}

// A table of 64-byte entries after a 64-byte head; false when the signature
// or CRC is wrong.
template <typename Entry, typename Decode>
bool readTable(const std::vector<std::uint8_t> &bytes, std::uint32_t signature, std::vector<Entry> &out,
               Decode decode) {
    const ByteView v(bytes.data(), bytes.size());
    if (v.be32(0) != signature || !crcMatches(bytes))
        return false;
    // The count stored in the head is capped by what the section can hold. One 512-byte block has
    // room for (512 - 64) / 64 = 7 entries, whatever the head says.
    const std::size_t fit = (bytes.size() - kEntryBytes) / kEntryBytes;
    const std::size_t count = std::min<std::size_t>(v.be16(0x0A), fit);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = kEntryBytes * (i + 1);
        // An entry whose 24-byte GUID is all ones is unused. Skipping it means that an index into
        // out is not the entry's position in the table.
        if (allOnes(bytes.data() + at, 24))
            continue;
        out.push_back(decode(ByteView(bytes.data() + at, kEntryBytes)));
    }
    return true;
}

// The records one header describes. Without the disk's own reference or
// the config records nothing is decided; damaged PD or VD tables are noted.
std::optional<DdfMetadata> readRecords(Reader &reader, const Header &h, std::string &why) {
    const ByteView v = h.view();
    const std::uint16_t elements = v.be16(0x88);
    const std::uint16_t recordBlocks = v.be16(0x86);
    if (elements == 0 || elements > kMaxElements) {
        why = fmt::format("{} elements per config record is out of range", elements);
        return std::nullopt;
    }
    const std::size_t recordBytes = std::size_t{recordBlocks} * reader.blockBytes();
    // Each element takes 12 bytes, a 4-byte reference and an 8-byte start LBA. 64 elements need
    // 512 + 768 = 1280 bytes, so a record of two 512-byte blocks is refused and one of three is
    // accepted.
    if (recordBlocks == 0 || recordBytes < kRefTable + 12 * std::size_t{elements}) {
        why = fmt::format("config records of {} blocks cannot hold {} elements", recordBlocks, elements);
        return std::nullopt;
    }
    DdfMetadata meta;
    meta.blockBytes = reader.blockBytes();
    meta.containerGuid = guidAt(v, 8);
    meta.secondary = h.secondary;
    meta.headerSequence = v.be32(0x28);

    // The PD data structure is the section's first block.
    std::vector<std::uint8_t> bytes;
    // The full length is still range-checked, but just one block is read. The same buffer serves
    // each section in turn, so everything needed from it is decoded before the next read.
    if (!readSection(reader, h, kPdData, kMaxTableBytes, bytes, why, 1))
        return std::nullopt;
    const ByteView data(bytes.data(), bytes.size());
    if (data.be32(0) != kPdDataSignature || !blockCrcMatches(bytes.data(), bytes.size())) {
        why = data.be32(0) != kPdDataSignature ? "no PD data section" : "the PD data section's CRC does not match";
        return std::nullopt;
    }
    meta.diskGuid = guidAt(data, 8);
    meta.diskRef = data.be32(0x20);

    if (!readSection(reader, h, kConfigs, kMaxConfigBytes, bytes, why))
        return std::nullopt;
    // Records sit at a fixed stride, and a tail shorter than one record is ignored. k also counts
    // the skipped records, so a problem text names the record's real position. A damaged record is
    // noted and the others are still used.
    for (std::size_t at = 0, k = 0; at + recordBytes <= bytes.size(); at += recordBytes, ++k) {
        if (ByteView(bytes.data() + at, 4).be32(0) != kConfigSignature)
            continue; // unused, spare assignment or vendor record
        std::string bad;
        if (auto record = decodeDdfConfigRecord(bytes.data() + at, recordBytes, elements, &bad))
            meta.configs.push_back(std::move(*record));
        else
            meta.problems.push_back(fmt::format("config record {}: {}", k, bad));
    }

    // Kept apart from why because a missing table does not fail the header. readTable adds nothing
    // when the signature or CRC is wrong, so the list then stays empty and the metadata is still
    // returned.
    std::string tableWhy;
    if (!readSection(reader, h, kPdRecords, kMaxTableBytes, bytes, tableWhy))
        meta.problems.push_back(tableWhy);
    else if (!readTable(bytes, kPdRecordsSignature, meta.disks, [](const ByteView &e) {
                 return DdfDiskEntry{guidAt(e, 0), e.be32(0x18), e.be16(0x1E)};
             }))
        meta.problems.push_back("the PD records are damaged (signature or CRC)");
    if (!readSection(reader, h, kVdRecords, kMaxTableBytes, bytes, tableWhy))
        meta.problems.push_back(tableWhy);
    else if (!readTable(bytes, kVdRecordsSignature, meta.virtualDisks, [](const ByteView &e) {
                 std::string name = e.cString(0x30, 16);
                 // Names can be padded with spaces or 0xFF bytes; both are cut from the end only,
                 // and a name made of nothing else becomes empty.
                 while (!name.empty() && (name.back() == ' ' || static_cast<std::uint8_t>(name.back()) == 0xFF))
                     name.pop_back();
                 return DdfVirtualDisk{guidAt(e, 0), e.u8(0x20), std::move(name)};
             }))
        meta.problems.push_back("the VD records are damaged (signature or CRC)");
    return meta;
}

} // namespace

// The CRC of a structure with its own CRC field, bytes 4 to 7, counted as all ones, so the result
// does not depend on the value stored there. The two forms differ in the starting register and the
// final inversion. Fewer than 8 bytes give 0.
std::uint32_t ddfCrc(const std::uint8_t *bytes, std::size_t size, DdfCrcForm form) {
    static constexpr std::uint8_t kOnes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (size < 8)
        return 0;
    // zlib's crc32 inverts the register on the way in and out; seeded with
    // all ones and inverted after, it runs the plain register from zero.
    const bool plain = form == DdfCrcForm::Plain;
    uLong crc = crc32(plain ? 0xFFFFFFFFul : 0ul, bytes, 4);
    // Chained calls need no correction in between: the inversion at the end of one call is undone
    // at the start of the next.
    crc = crc32(crc, kOnes, 4);
    for (std::size_t at = 8; at < size;) {
        // zlib takes the length as a uInt, which may be narrower than size_t, so large inputs go
        // in pieces of at most 1 GiB.
        const auto n = static_cast<uInt>(std::min<std::size_t>(size - at, 1u << 30));
        crc = crc32(crc, bytes + at, n);
        at += n;
    }
    return static_cast<std::uint32_t>(plain ? crc ^ 0xFFFFFFFFul : crc);
}

// Accepts either form, as the structure does not say which one its writer used.
bool ddfCrcMatches(const std::uint8_t *bytes, std::size_t size) {
    const std::uint32_t stored = ByteView(bytes, size).be32(4);
    return size >= 8 && (stored == ddfCrc(bytes, size, DdfCrcForm::Plain) || stored == ddfCrc(bytes, size, DdfCrcForm::Inverted));
}

// Decodes one VD config record from memory. maxElements comes from the header, not the record, and
// fixes the layout: a wrong value would put the start LBAs in the wrong place. why may be null.
std::optional<DdfConfigRecord> decodeDdfConfigRecord(const std::uint8_t *bytes, std::size_t recordBytes,
                                                     std::uint16_t maxElements, std::string *why) {
    auto fail = [&](std::string text) -> std::optional<DdfConfigRecord> {
        if (why)
            *why = std::move(text);
        return std::nullopt;
    };
    // This precedes every field access and guarantees that the fixed fields and both element
    // tables lie within recordBytes.
    if (maxElements == 0 || maxElements > kMaxElements || recordBytes < kRefTable + 12 * std::size_t{maxElements})
        return fail(fmt::format("a record of {} bytes cannot hold {} elements", recordBytes, maxElements));
    const ByteView v(bytes, recordBytes);
    if (v.be32(0) != kConfigSignature)
        return fail("not a VD config record");
    if (!ddfCrcMatches(bytes, recordBytes))
        return fail("the CRC does not match");
    DdfConfigRecord r;
    r.vdGuid = guidAt(v, 8);
    r.sequence = v.be32(0x24);
    const std::uint16_t count = v.be16(0x40);
    r.stripShift = v.u8(0x42);
    r.primaryLevel = v.u8(0x43);
    r.qualifier = v.u8(0x44);
    r.secondaryCount = v.u8(0x45);
    r.secondarySequence = v.u8(0x46);
    r.secondaryLevel = v.u8(0x47);
    r.memberBlocks = v.be64(0x48);
    r.vdBlocks = v.be64(0x50);
    r.blockSize = v.be16(0x58);
    if (count == 0 || count > maxElements)
        return fail(fmt::format("{} elements, at most {}", count, maxElements));
    // Slots are positional, an unused one all ones; some writers leave
    // unused slots between used ones and count only the used: then the used
    // slots are taken in their order.
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < maxElements; ++i)
        if (v.be32(kRefTable + 4 * i) != kDdfNoReference)
            slots.push_back(i);
    // With 8 slots and a count of 3, references in slots 0, 2 and 5 are sprinkled, so those three
    // are taken. If only slots 0 and 2 are used, the numbers differ and slots 0, 1 and 2 are taken
    // as they stand, leaving kDdfNoReference in place of the second member.
    const bool sprinkled = slots.size() == count && slots.back() >= count;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t slot = sprinkled ? slots[k] : k;
        r.refs.push_back(v.be32(kRefTable + 4 * slot));
        // The LBA table starts after all maxElements references, not after count of them. With 16
        // elements, slot 2 is at 0x200 + 64 + 16 = 0x250. refs and startLbas stay parallel, one
        // pair per member.
        r.startLbas.push_back(v.be64(kRefTable + 4 * std::size_t{maxElements} + 8 * slot));
    }
    return r;
}

// The result has three outcomes: no anchor, an anchor with an error, or an anchor with metadata. A
// disk that is too small or whose last block cannot be read gives an untouched probe.
DdfProbe probeDdf(const DeviceHandle &member, std::int64_t size, std::uint64_t *bytesRead) {
    DdfProbe probe;
    Reader reader(member, size, bytesRead);
    if (reader.size() < 3 * std::uint64_t{kBlock})
        return probe;
    std::vector<std::uint8_t> anchorBytes;
    std::uint64_t anchorLba = 0;
    std::string endTrouble; // a header in the last block that is no sound anchor
    // The block at offset in blocks of blockBytes: a sound anchor, or a
    // primary or secondary header at the LBA it names for itself.
    auto take = [&](std::uint64_t offset, std::uint32_t blockBytes, bool atEnd) {
        // A header must be aligned to its block size, lie wholly on the disk and not be in the
        // first two blocks. This is why a disk needs at least three blocks.
        if (offset % blockBytes != 0 || offset + blockBytes > reader.size() || offset / blockBytes < 2)
            return false;
        std::vector<std::uint8_t> bytes(blockBytes);
        if (!reader.readBytes(offset, bytes.data(), blockBytes))
            return false;
        const ByteView v(bytes.data(), bytes.size());
        if (v.be32(0) != kDdfSignature)
            return false;
        const std::uint8_t type = v.u8(0x70);
        const std::uint64_t lba = offset / blockBytes;
        // The fields first: the CRC only for a header where one may stand.
        const bool sound = type == kAnchor || (type == kPrimary && v.be64(0x60) == lba) ||
                           (type == kSecondary && v.be64(0x68) == lba);
        if (!sound) {
            if (atEnd && endTrouble.empty())
                endTrouble = fmt::format("the last block holds a header of type {}, not an anchor", type);
            return false;
        }
        if (!blockCrcMatches(bytes.data(), blockBytes)) {
            if (atEnd && endTrouble.empty())
                endTrouble = "the anchor header's CRC does not match";
            return false;
        }
        // The shared state changes only here, after all checks, so a refused candidate leaves the
        // reader's block size as it was.
        anchorBytes = std::move(bytes);
        anchorLba = lba;
        reader.useBlocks(blockBytes);
        return true;
    };
    // Rounded down to whole 512-byte blocks, so odd bytes at the end of the disk are left out of
    // the search.
    const std::uint64_t end = reader.size() / kBlock * kBlock;
    std::uint8_t last[4] = {};
    if (!reader.readBytes(end - kBlock, last, sizeof last))
        return probe;
    // The 4096-byte try does not depend on last: such a block starts seven 512-byte blocks
    // earlier, and take checks its signature itself.
    bool found = (ByteView(last, 4).be32(0) == kDdfSignature && take(end - kBlock, kBlock, true)) ||
                 (reader.size() % kLargeBlock == 0 && take(reader.size() - kLargeBlock, kLargeBlock, true));
    // Back from the end, a piece at a time, every 512-byte block start.
    const std::uint64_t floor = end > static_cast<std::uint64_t>(kDdfSearchBytes) ? end - kDdfSearchBytes : 0;
    std::vector<std::uint8_t> piece;
    for (std::uint64_t top = end; !found && top > floor;) {
        const std::uint64_t from = std::max(floor, top > kSearchPiece ? top - kSearchPiece : 0);
        piece.resize(static_cast<std::size_t>(top - from));
        // A failed read ends the whole search instead of skipping the piece.
        if (!reader.readBytes(from, piece.data(), static_cast<std::uint32_t>(piece.size())))
            break;
        for (std::uint64_t at = top - kBlock; !found && at + 1 > from; at -= kBlock) {
            // take reads the block again, because a 4096-byte one may reach past this piece. The
            // LBA a primary or secondary header names for itself tells the sizes apart: at byte
            // 4096000 it must say 8000 for 512-byte blocks and 1000 for 4096-byte ones.
            if (ByteView(piece.data() + (at - from), 4).be32(0) == kDdfSignature)
                found = take(at, kBlock, false) || take(at, kLargeBlock, false);
            // at is unsigned, so stepping back from 0 would wrap to a huge offset and the loop
            // would go on.
            if (at < kBlock)
                break;
        }
        top = from;
    }
    if (!found) {
        // An unsound header in the last block still counts as an anchor, so the caller can tell
        // damaged metadata from none. Rejects met further back leave no trace.
        probe.anchor = !endTrouble.empty();
        probe.error = endTrouble;
        return probe;
    }
    probe.anchor = true;
    const ByteView anchor(anchorBytes.data(), anchorBytes.size());
    // Counted in the block size that take has just set, the same unit as anchorLba.
    const std::uint64_t lastLba = reader.blocks() - 1;
    if (anchor.u8(0x70) != kAnchor)
        probe.found = fmt::format("no anchor at the end; the {} header at LBA {} ({}-byte blocks) names the records",
                                  anchor.u8(0x70) == kPrimary ? "primary" : "secondary", anchorLba,
                                  reader.blockBytes());
    else if (anchorLba != lastLba)
        probe.found = fmt::format("the anchor is {} blocks before the end (LBA {}, {}-byte blocks)", lastLba - anchorLba,
                                  anchorLba, reader.blockBytes());
    std::vector<Header> headers;
    std::vector<std::string> errors;
    std::string why;
    if (auto h = loadHeader(reader, anchor, anchor.be64(0x60), kPrimary, why))
        headers.push_back(std::move(*h));
    else
        errors.push_back(why);
    const std::uint64_t secondaryLba = anchor.be64(0x68);
    // All ones means that there is no secondary header, which is not an error.
    if (secondaryLba != ~std::uint64_t{0}) {
        if (auto h = loadHeader(reader, anchor, secondaryLba, kSecondary, why))
            headers.push_back(std::move(*h));
        else
            errors.push_back(why);
    }
    // The newer header first; a header left open (mid-update) after one that
    // was closed at the same sequence.
    std::stable_sort(headers.begin(), headers.end(), [](const Header &a, const Header &b) {
        const auto key = [](const Header &h) { return std::make_pair(h.view().be32(0x28), h.view().u8(0x30) == 0); };
        // Pairs compare by sequence first, then closed before open. At sequence 7 a closed
        // secondary goes before an open primary, but an open header at 8 goes before both. Full
        // ties keep the primary first, as the sort is stable.
        return key(a) > key(b);
    });
    for (const Header &h : headers) {
        if (auto meta = readRecords(reader, h, why)) {
            // The first header that can be read wins. Earlier failures are put in front of its own
            // problems, the latest of them first.
            for (const std::string &e : errors)
                meta->problems.insert(meta->problems.begin(), e);
            probe.metadata = std::move(meta);
            return probe;
        }
        errors.push_back(fmt::format("{} header: {}", h.secondary ? "secondary" : "primary", why));
    }
    for (const std::string &e : errors)
        probe.error += (probe.error.empty() ? "" : "; ") + e;
    return probe;
}

// The virtual disk's block size in bytes. 0 and 0xFFFF mean that the record sets none, so the
// disk's own is used. Otherwise it must be a power of two from 512 to 4096: 4096 is returned as
// is, while 520 or 8192 give 0, which callers must treat as unusable.
std::uint32_t ddfBlockBytes(const DdfConfigRecord &record, std::uint32_t diskBlockBytes) {
    if (record.blockSize == 0xFFFF || record.blockSize == 0)
        return diskBlockBytes;
    const std::uint32_t bytes = record.blockSize;
    return bytes >= kBlock && bytes <= kLargeBlock && (bytes & (bytes - 1)) == 0 ? bytes : 0;
}

// Text for a level and its qualifier. A qualifier without a wording of its own is printed as a
// number for the parity levels and for unknown levels, so unusual layouts stay recognisable.
std::string ddfLevelText(std::uint8_t level, std::uint8_t qualifier) {
    switch (level) {
    case ddf::kRaid0:
        return "RAID-0";
    case ddf::kRaid1:
        return qualifier == 1 ? "RAID-1 multi-mirror" : "RAID-1";
    case ddf::kRaid4:
        return qualifier == ddf::kParityFirst ? "RAID-4 parity first"
               : qualifier == ddf::kParityLast ? "RAID-4 parity last"
                                                : fmt::format("RAID-4 qualifier {}", qualifier);
    case ddf::kRaid5:
    case ddf::kRaid6: {
        const int n = level == ddf::kRaid5 ? 5 : 6;
        // Parity 0 with restart has a constant for each level, while the two parity N layouts
        // share theirs between RAID-5 and RAID-6.
        const std::uint8_t zero = level == ddf::kRaid5 ? ddf::kRaid5ZeroRestart : ddf::kRaid6ZeroRestart;
        if (qualifier == zero)
            return fmt::format("RAID-{} rotating parity 0 with data restart", n);
        if (qualifier == ddf::kNRestart)
            return fmt::format("RAID-{} rotating parity N with data restart", n);
        if (qualifier == ddf::kNContinue)
            return fmt::format("RAID-{} rotating parity N with data continuation", n);
        return fmt::format("RAID-{} qualifier {}", n, qualifier);
    }
    case ddf::kSingleDisk:
        return "single disk";
    default:
        return fmt::format("RAID level 0x{:02X} qualifier {}", level, qualifier);
    }
}

} // namespace ks
