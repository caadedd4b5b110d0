// qcow2 images cut short or with damaged cluster tables: reads of what is
// missing fail with a reason instead of reading past a buffer inside libqcow;
// what is still there reads back.
#include "storage/containers/container.h"
#include "temp_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace ks {
namespace {

// 64 KiB of pattern as qcow2 with 4 KiB clusters: header, refcounts, L1, one
// L2 table, then the 16 data clusters in order, the last at the file's end.
class QcowDamage : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::runCommand("command -v qemu-img >/dev/null") != 0 || !containerSupported(ContainerFormat::Qcow))
            GTEST_SKIP() << "no qemu-img or libqcow";
        raw_ = test::patternBytes(65536, 9);
        test::writeReadOnly(dir_ / "raw.img", raw_);
        ASSERT_EQ(test::runCommand("qemu-img convert -O qcow2 -o cluster_size=4096 " + (dir_ / "raw.img").string() +
                                   " " + (dir_ / "whole.qcow2").string()),
                  0);
        image_ = test::fileBytes(dir_ / "whole.qcow2");
    }

    std::uint64_t be64(std::size_t at) const {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = v << 8 | image_[at + static_cast<std::size_t>(i)];
        return v;
    }

    std::string write(const std::string &name, const std::vector<std::uint8_t> &bytes) {
        return test::writeReadOnly(dir_ / name, bytes);
    }

    test::TempDir dir_;
    std::vector<std::uint8_t> raw_, image_;
};

TEST_F(QcowDamage, TruncatedImageFailsReadsOfMissingClustersOnly) {
    // Cut 402 bytes into the last data cluster (the fuzzer's case), and at a
    // cluster boundary so that the last cluster is gone entirely.
    for (std::size_t cut : {image_.size() - 4096 + 402, image_.size() - 4096}) {
        SCOPED_TRACE(cut);
        const std::string path = write("cut" + std::to_string(cut) + ".qcow2", {image_.begin(), image_.begin() + cut});
        std::string why;
        auto source = openContainer(path, ContainerFormat::Qcow, &why);
        ASSERT_TRUE(source) << why;
        std::vector<std::byte> out(65536);
        ReadResult head = readChecked(*source, std::span(out).first(61440), 0);
        ASSERT_TRUE(head.ok()) << head.why;
        EXPECT_EQ(std::memcmp(out.data(), raw_.data(), 61440), 0);
        ReadResult tail = readChecked(*source, std::span(out).subspan(61440), 61440);
        EXPECT_FALSE(tail.ok());
        EXPECT_NE(tail.why.find("cluster 15 lies outside its file"), std::string::npos) << tail.why;
        EXPECT_FALSE(readChecked(*source, out, 0).ok());
    }
}

TEST_F(QcowDamage, TablesOffTheFileAreRefusedAtOpen) {
    const std::uint64_t l1 = be64(40);
    struct Case {
        const char *name;
        std::size_t at;
        std::uint64_t value;
        const char *reason;
    };
    const Case cases[] = {
        {"L2 off a cluster boundary", static_cast<std::size_t>(l1), 0x8000000000000200,
         "first-level entry 0 (0x8000000000000200) names no second-level table"},
        {"L2 past the end", static_cast<std::size_t>(l1), 0x8000000000100000, "first-level entry 0 (0x8000000000100000)"},
        {"reserved bits and no offset", static_cast<std::size_t>(l1), 3, "first-level entry 0 (0x3)"},
        // libqcow refuses this one itself; only the refusal is asked for.
        {"L1 past the end", 40, 0x100000, "L1 past the end.qcow2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = image_;
        test::putBe64(bytes, c.at, c.value);
        std::string why;
        EXPECT_FALSE(openContainer(write(std::string(c.name) + ".qcow2", bytes), ContainerFormat::Qcow, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

// A backing file shorter than the image above it (the fuzzer's case: libqcow
// asked the backing file again and again for bytes past its end). A plain
// image is read by our own reader, which reads zeros past the backing
// file's end as the format says; the library's chains refuse such a parent
// at open (storage/containers/chain.h).
TEST_F(QcowDamage, BackingFileShorterThanTheImageReadsZerosPastItsEnd) {
    const std::string base = (dir_ / "whole.qcow2").string();
    for (const char *size : {"65536", "131072"}) {
        SCOPED_TRACE(size);
        const std::string child = (dir_ / (std::string("child") + size + ".qcow2")).string();
        ASSERT_EQ(test::runCommand("qemu-img create -q -f qcow2 -o cluster_size=4096 -b " + base + " -F qcow2 " + child +
                                   " " + size),
                  0);
        std::string why;
        auto source = openContainer(child, ContainerFormat::Qcow, &why);
        ASSERT_TRUE(source) << why;
        std::vector<std::byte> out(static_cast<std::size_t>(std::stoll(size)), std::byte{0xEE});
        ASSERT_TRUE(readChecked(*source, out, 0).ok());
        EXPECT_EQ(std::memcmp(out.data(), raw_.data(), 65536), 0);
        EXPECT_EQ(std::count(out.begin() + 65536, out.end(), std::byte{0}), static_cast<long>(out.size() - 65536));
    }
}

// A second-level entry naming a cluster off its boundary, over a table, or
// with reserved bits: reads of that cluster fail naming it, the others read. The zero bit is no damage: the cluster reads as zeros.
TEST_F(QcowDamage, DamagedSecondLevelEntriesFailTheirClusterOnly) {
    const std::uint64_t l1 = be64(40), l2 = be64(static_cast<std::size_t>(l1)) & 0x00FFFFFFFFFFFE00;
    const std::size_t entry = static_cast<std::size_t>(l2) + 3 * 8;
    const std::uint64_t copied = std::uint64_t{1} << 63, held = be64(entry) & 0x00FFFFFFFFFFFE00;
    struct Case {
        const char *name;
        std::uint64_t value;
        const char *reason; // empty: reads as zeros
    };
    const Case cases[] = {
        {"off a cluster boundary", copied | (held + 512), "is not on a cluster boundary"},
        {"over the refcount table", copied | be64(48), "overlaps the header or a table"},
        {"over the first-level table", copied | l1, "overlaps the header or a table"},
        {"over its own table", copied | l2, "overlaps the header or a table"},
        {"reserved bits", copied | held | 0x100, "has reserved bits set"},
        {"zero bit", copied | held | 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = image_;
        test::putBe64(bytes, entry, c.value);
        std::string why;
        auto source = openContainer(write(std::string(c.name) + ".qcow2", bytes), ContainerFormat::Qcow, &why);
        ASSERT_TRUE(source) << why;
        std::vector<std::byte> out(65536);
        ReadResult r = readChecked(*source, out, 0);
        if (*c.reason) {
            EXPECT_FALSE(r.ok());
            EXPECT_EQ(r.bytes, 3 * 4096u);
            EXPECT_NE(r.why.find("cluster 3: second-level entry"), std::string::npos) << r.why;
            EXPECT_NE(r.why.find(c.reason), std::string::npos) << r.why;
        } else {
            ASSERT_TRUE(r.ok()) << r.why;
            EXPECT_EQ(std::memcmp(out.data() + 3 * 4096, std::vector<std::byte>(4096).data(), 4096), 0);
        }
        EXPECT_EQ(std::memcmp(out.data(), raw_.data(), 3 * 4096), 0);
        r = readChecked(*source, std::span(out).subspan(4 * 4096), 4 * 4096);
        ASSERT_TRUE(r.ok()) << r.why;
        EXPECT_EQ(std::memcmp(out.data() + 4 * 4096, raw_.data() + 4 * 4096, 65536 - 4 * 4096), 0);
    }
}

} // namespace
} // namespace ks
