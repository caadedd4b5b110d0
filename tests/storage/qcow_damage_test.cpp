// qcow2 images cut short or with damaged cluster tables: reads of what is
// missing fail with a reason instead of reading past a buffer inside libqcow;
// what is still there reads back.
#include "storage/containers/container.h"
#include "temp_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace ks {
namespace {

std::vector<std::uint8_t> readAll(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
        image_ = readAll(dir_ / "whole.qcow2");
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
    const std::uint64_t l1 = [&] {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = v << 8 | image_[40 + i];
        return v;
    }();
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
// asked the backing file again and again for bytes past its end) is refused
// at open with both names and sizes; a backing file of the same size opens.
TEST_F(QcowDamage, BackingFileShorterThanTheImageIsRefused) {
    const std::string base = (dir_ / "whole.qcow2").string();
    for (const char *size : {"65536", "131072"}) {
        SCOPED_TRACE(size);
        const std::string child = (dir_ / (std::string("child") + size + ".qcow2")).string();
        ASSERT_EQ(test::runCommand("qemu-img create -q -f qcow2 -o cluster_size=4096 -b " + base + " -F qcow2 " + child +
                                   " " + size),
                  0);
        std::string why;
        auto source = openContainer(child, ContainerFormat::Qcow, &why);
        if (std::string(size) == "65536") {
            ASSERT_TRUE(source) << why;
            std::vector<std::byte> out(65536);
            ASSERT_TRUE(readChecked(*source, out, 0).ok());
            EXPECT_EQ(std::memcmp(out.data(), raw_.data(), out.size()), 0);
        } else {
            EXPECT_FALSE(source);
            EXPECT_NE(why.find("whole.qcow2 holds 65536 bytes, fewer than the 131072"), std::string::npos) << why;
        }
    }
}

} // namespace
} // namespace ks
