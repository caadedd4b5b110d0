// VMFS6 decoders on their own: the directory name hash against values an
// independent reader computes, the 64-bit address fields, rfmd headers, and
// hashed directories that are damaged.
#include "vmfs/address6.h"
#include "vmfs/directory_hashed.h"
#include "vmfs/resource6.h"
#include "vmfs6_builder.h"

#include "temp_image.h"

#include <gtest/gtest.h>
#include <vector>

namespace ks {
namespace {

// Checks the decoders on values and bytes built in memory, with no volume image: name hashes,
// address bit fields, resource file headers and hashed directories. The header and directory
// damage cases start from a sound layout, change one thing and look for a phrase in the reported
// problem. DirBytes holds a directory's raw bytes: entry() fills slots, which is enough for a
// listing, while a lookup by name also needs hash() to point the name's index at a slot or link
// group.
TEST(Vmfs6Hash, MatchesTheIndependentReader) {
    // (name, in the root, link hash, index) as dissect.vmfs computes them.
    struct Case {
        std::string name;
        bool root;
        std::uint16_t linkHash;
        std::uint32_t index;
    };
    // The root flag changes the index of notes.txt but not its link hash; for .sbc.sf it changes
    // both, and in the root the two are equal. The UTF-8 name is split after \xAF because the hex
    // escape would otherwise take in the c of "code".
    const Case cases[] = {
        {"notes.txt", false, 61576, 3647},     {"notes.txt", true, 61576, 5296},
        {"vm1", true, 45456, 9397},            {"a", false, 37456, 7129},
        {"disk-flat.vmdk", false, 23869, 11544}, {std::string(127, 'x'), false, 45019, 191},
        {".sbc.sf", true, 15977, 15977},       {".sbc.sf", false, 36980, 8007},
        {"\xC3\x9Cn\xC3\xAF" "code\xE5\x90\x8D", false, 40869, 5210}, {"abcdefgh", false, 56534, 3536},
    };
    for (const Case &c : cases) {
        v6::NameHash h = v6::hashName(c.name, c.root);
        EXPECT_EQ(h.linkHash, c.linkHash) << c.name;
        EXPECT_EQ(h.index, c.index) << c.name;
        // The image writer has its own hash, held to the same values, so that writer and reader
        // cannot agree on a shared mistake.
        auto [link, index] = build::vmfs6NameHash(c.name, c.root);
        EXPECT_EQ(link, c.linkHash) << c.name;
        EXPECT_EQ(index, c.index) << c.name;
    }
}

TEST(Vmfs6Address, FieldsOfEachType) {
    // Small block: cluster 3, resource 7, tbz bits 0x81.
    std::uint64_t sfb = 1 | 0x81ull << 7 | 3ull << 15 | 7ull << 51;
    EXPECT_EQ(v6::addressType(sfb), v6::kAddrSmallBlock);
    EXPECT_EQ(v6::toBeZeroed(sfb), 0x81u);
    EXPECT_EQ(v6::smallBlockNumber(sfb), 3u * 512 + 7);
    // An address made from a block number leaves bits 7 to 14 clear, so the 0x81 put there above
    // is masked out of the expected value.
    EXPECT_EQ(v6::makeSmallBlockAddress(3 * 512 + 7), sfb & ~(0xFFull << 7));
    // Sub-block: cluster at the top of its 36 bits, resource 255.
    std::uint64_t sb = 2 | 0xFFFFFFFFFull << 6 | 0xFFull << 56;
    EXPECT_EQ(v6::resourceCluster(sb), 0xFFFFFFFFFull);
    EXPECT_EQ(v6::resourceIndex(sb), 0xFFu);
    std::uint64_t lfb = 7 | 0x7FFFFFFFull << 15;
    EXPECT_EQ(v6::largeBlockNumber(lfb), 0x7FFFFFFFu);
    EXPECT_EQ(v6::toBeZeroed(lfb), 0u);
    // A descriptor address has only 32 bits: the cluster in bits 6 to 21, the resource in bits 22
    // to 31. All ones in both shows a mask that is too narrow.
    std::uint32_t fd = 4 | 0xFFFFu << 6 | 0x3FFu << 22;
    EXPECT_EQ(v6::descriptorCluster(fd), 0xFFFFu);
    EXPECT_EQ(v6::descriptorResource(fd), 0x3FFu);
}

TEST(Vmfs6Rfmd, HeaderChecks) {
    auto header = [](std::uint32_t rpc, std::uint32_t cpg, std::uint32_t offset, std::uint32_t size,
                     std::uint32_t group, std::uint32_t signature, std::uint32_t flags) {
        std::vector<std::uint8_t> b(0x44, 0);
        test::putLe32(b, 0x00, rpc);
        test::putLe32(b, 0x04, cpg);
        test::putLe32(b, 0x08, offset);
        test::putLe32(b, 0x0C, size);
        test::putLe32(b, 0x10, group);
        test::putLe32(b, 0x20, signature);
        test::putLe32(b, 0x28, flags);
        return v6::decodeRfmd(ByteView(b.data(), b.size()));
    };
    // Each of the 16 clusters takes 8192 bytes of its own besides its 64 resources of 8192 bytes:
    // 131072 + 8388608 = 8519680, the figure the group size case expects in its message.
    const std::uint32_t good = 16 * 8192 + 16 * 64 * 8192;
    EXPECT_EQ(v6::rfmdProblem(header(64, 16, 0x10000, 8192, good, v6::kRfmdSignature, 0), 8192, true), "");
    struct Case {
        v6::RfmdHeader h;
        const char *part;
    };
    const Case cases[] = {
        {header(64, 16, 0x10000, 8192, good, 0x10C00003, 0), "signature 0x10c00003"},
        {header(0, 16, 0x10000, 8192, good, v6::kRfmdSignature, 0), "0 resources per cluster"},
        {header(64, 70000, 0x10000, 8192, good, v6::kRfmdSignature, 0), "70000 clusters per group"},
        {header(64, 16, 0x20, 8192, good, v6::kRfmdSignature, 0), "first cluster group at 0x20"},
        {header(64, 16, 0x10000, 0, good, v6::kRfmdSignature, 0), "resource size 0"},
        {header(64, 16, 0x10000, 8192, good + 1, v6::kRfmdSignature, 0), "differs from the 8519680"},
        {header(64, 16, 0x10000, 8192, good, v6::kRfmdSignature, 2), "flags 0x2"},
    };
    for (const Case &c : cases) {
        std::string why = v6::rfmdProblem(c.h, 8192, true);
        EXPECT_NE(why.find(c.part), std::string::npos) << why;
    }
    // .fbb.sf keeps no resources: its child flag and zero size are fine.
    EXPECT_EQ(v6::rfmdProblem(header(512, 8, 0x10000, 0, 65536, v6::kRfmdSignature, 2), 8192, false), "");
}

// A hashed directory in memory, built from parts.
struct DirBytes {
    // 64 KiB of header, hash table included, then three 4096-byte blocks numbered from 0.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x10000 + 3 * 4096, 0);
    DirBytes() {
        test::putLe32(bytes, 0, 0xF50001);
        // The count takes in . and .., and entry() does not adjust it, so only a directory given
        // exactly two entries lists without a count problem.
        test::putLe32(bytes, 4, 4);
        test::putLe32(bytes, 0xC, 1);
        test::putLe32(bytes, 0x4D8 + 4, 0x404);
        // Map: block 0 the map, block 1 entries, block 2 link groups.
        bytes[0x10000 + 2] = 3;
        // One nibble per block, high nibble first: 3 for block 0, 1 for block 1, 2 for block 2,
        // matching the type in each block's own header.
        bytes[0x10000 + 0x40] = 0x31;
        bytes[0x10000 + 0x41] = 0x2C;
        // The slots fill the block behind its 0x40-byte header exactly: 64 + 14 * 0x120 = 4096
        // here, 64 + 48 * 0x54 = 4096 for link groups.
        block(1, 1, 14);
        block(2, 2, 48);
    }
    // The bitmap at offset 8 has a set bit for each free slot, so a new block starts with all its
    // slots free.
    void block(std::uint32_t b, std::uint16_t type, std::uint16_t slots) {
        std::size_t at = 0x10000 + b * 4096;
        test::putLe16(bytes, at + 2, type);
        test::putLe16(bytes, at + 4, slots);
        for (std::uint32_t s = 0; s < slots; ++s)
            bytes[at + 8 + s / 8] |= static_cast<std::uint8_t>(1u << (s % 8));
    }
    // Works on block 1 only, so slot must be below 14; slot 3 lies at 0x11040 + 3 * 0x120 =
    // 0x113A0. Clearing the free bit is what makes the listing see the entry.
    void entry(std::uint32_t slot, const std::string &name, std::uint32_t address) {
        std::size_t at = 0x10000 + 4096 + 0x40 + slot * 0x120;
        test::putLe32(bytes, at, 3);
        test::putLe32(bytes, at + 4, address);
        test::putText(bytes, at + 0x18, name);
        bytes[0x10000 + 4096 + 8 + slot / 8] &= static_cast<std::uint8_t>(~(1u << (slot % 8)));
    }
    // A location packs the kind of block in its low two bits (1 entries, 2 link groups), the block
    // number from bit 2 and the slot from bit 24.
    void hash(std::uint32_t index, std::uint32_t location) { test::putLe32(bytes, 0x5F8 + 4 * index, location); }
    v6::HashedDirectory dir() const { return {bytes.size(), 4096, false}; }
    // The callback holds a pointer to this object and must not outlive it.
    v6::DirectoryRead reader() const {
        return [this](std::uint64_t offset, std::uint32_t n, std::uint8_t *out) {
            // Subtracting after the first test avoids the overflow that offset + n could have.
            if (offset > bytes.size() || n > bytes.size() - offset)
                return false;
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out);
            return true;
        };
    }
};

std::vector<std::string> listNames(const DirBytes &d, std::vector<std::string> &problems) {
    std::vector<std::string> names;
    v6::listHashed(
        d.dir(), d.reader(), [&](const std::string &p) { problems.push_back(p); },
        [&](const v6::HashedEntry &e) {
            names.push_back(e.name);
            return true;
        });
    return names;
}

TEST(Vmfs6Directory, ListsUsedSlotsAndFollowsLinkGroups) {
    DirBytes d;
    d.entry(0, "first", 0x10004);
    // Slots 1 and 2 stay free, so the listing must go by the bitmap and not stop at the first gap.
    d.entry(3, "second", 0x20004);
    std::vector<std::string> problems;
    EXPECT_EQ(listNames(d, problems), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(problems.empty());
    std::uint32_t parent = 0;
    v6::listHashed(d.dir(), d.reader(), [](const std::string &) {}, [](const v6::HashedEntry &) { return true; },
                   &parent);
    EXPECT_EQ(parent, 0x404u);

    // "first" straight from the table; "second" through a link group.
    v6::NameHash h1 = v6::hashName("first", false), h2 = v6::hashName("second", false);
    d.hash(h1.index, 1 | 1 << 2 | 0u << 24);
    d.hash(h2.index, 2 | 2 << 2 | 5u << 24);
    std::size_t group = 0x10000 + 2 * 4096 + 0x40 + 5 * 0x54;
    test::putLe16(d.bytes, group, static_cast<std::uint16_t>(h2.index));
    d.bytes[group + 2] = 12;
    d.bytes[group + 3] = 10;
    test::putLe32(d.bytes, group + 6, 1 | 1 << 2 | 7u << 24); // another name's slot
    // A link is a location followed by a link hash, 6 bytes in all. This first hash is off by one,
    // so the lookup must pass it and take the second link, which leads to slot 3.
    test::putLe16(d.bytes, group + 10, static_cast<std::uint16_t>(h2.linkHash + 1));
    test::putLe32(d.bytes, group + 12, 1 | 1 << 2 | 3u << 24);
    test::putLe16(d.bytes, group + 16, h2.linkHash);
    auto none = [](const std::string &) {};
    auto a = v6::lookupHashed(d.dir(), d.reader(), none, "first");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->address, 0x10004u);
    auto b = v6::lookupHashed(d.dir(), d.reader(), none, "second");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->address, 0x20004u);
    EXPECT_FALSE(v6::lookupHashed(d.dir(), d.reader(), none, "third"));
}

TEST(Vmfs6Directory, DamageGivesProblemsNotCrashes) {
    struct Case {
        const char *what;
        std::function<void(DirBytes &)> damage;
        const char *part;
        bool listed;
    };
    // The last field is the result expected of listHashed: a bad version, map count or size fails
    // the listing, while a bad block or entry count is only reported. Map byte 0x21 makes block 3
    // an entries block although the directory ends at block 2; a count of 9 less . and .. gives
    // the 7 in the message.
    const Case cases[] = {
        {"version", [](DirBytes &d) { test::putLe32(d.bytes, 0, 0x12345); }, "directory version 0x12345", false},
        {"map count", [](DirBytes &d) { test::putLe32(d.bytes, 0xC, 129); }, "129 allocation-map blocks", false},
        {"map block past end", [](DirBytes &d) { test::putLe32(d.bytes, 0x10, 99); }, "block 99 lies past", true},
        {"entry block past end", [](DirBytes &d) { d.bytes[0x10000 + 0x41] = 0x21; }, "past the directory's 3 blocks",
         true},
        {"slot count", [](DirBytes &d) { test::putLe16(d.bytes, 0x10000 + 4096 + 4, 500); }, "claims 500 slots",
         true},
        {"wrong block type", [](DirBytes &d) { test::putLe16(d.bytes, 0x10000 + 4096 + 2, 2); }, "is of type 2",
         true},
        {"count", [](DirBytes &d) { test::putLe32(d.bytes, 4, 9); }, "counts 7 entries", true},
        {"short", [](DirBytes &d) { d.bytes.resize(0x10100); }, "shorter than its header", false},
    };
    for (const Case &c : cases) {
        DirBytes d;
        d.entry(0, "first", 0x10004);
        d.entry(1, "second", 0x20004);
        c.damage(d);
        std::vector<std::string> problems;
        bool ok = v6::listHashed(
            d.dir(), d.reader(), [&](const std::string &p) { problems.push_back(p); },
            [](const v6::HashedEntry &) { return true; });
        EXPECT_EQ(ok, c.listed) << c.what;
        // One damage can raise several problems, so the phrase may stand in any of them.
        bool seen = false;
        for (const std::string &p : problems)
            seen |= p.find(c.part) != std::string::npos;
        EXPECT_TRUE(seen) << c.what << ": " << (problems.empty() ? "no problem" : problems.front());
    }
    // A link group pointing at itself ends the lookup.
    DirBytes d;
    v6::NameHash h = v6::hashName("loop", false);
    d.hash(h.index, 2 | 2 << 2);
    std::size_t group = 0x10000 + 2 * 4096 + 0x40;
    test::putLe16(d.bytes, group, static_cast<std::uint16_t>(h.index));
    // The next group's location sits at 0x4E, behind the links. It is 10 (kind 2, block 2, slot
    // 0), the same as in the table, so a lookup that kept no record of visited groups would never
    // end.
    test::putLe32(d.bytes, group + 0x4E, 2 | 2 << 2);
    std::vector<std::string> problems;
    EXPECT_FALSE(v6::lookupHashed(d.dir(), d.reader(), [&](const std::string &p) { problems.push_back(p); }, "loop"));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("seen before"), std::string::npos);
}

} // namespace
} // namespace ks
