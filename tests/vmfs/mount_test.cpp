// keelstone mount: a built volume served read-only through FUSE, compared
// with what the engine reads. Skipped where the machine cannot mount.
#include "guest_disk.h"
#include "temp_image.h"
#include "vmfs_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace ks {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool haveFuse() {
    return ::access("/dev/fuse", R_OK | W_OK) == 0 && test::runCommand("command -v fusermount3 >/dev/null") == 0;
}

// A running `keelstone mount`, unmounted and reaped when the scope ends.
class MountedVolume {
public:
    // Ready once the name shows at the top of the mount.
    MountedVolume(const std::string &image, const fs::path &at, const fs::path &log, const std::string &shown = "Root")
        : at_(at) {
        fs::create_directories(at);
        const std::string cmd = std::string("exec ") + KEELSTONE_CLI_PATH + " mount '" + image + "' '" + at.string() +
                                "' 2>'" + log.string() + "'";
        const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
            pid_ = -1;
        // Until the tree shows or the command ends (no FUSE here, say). The
        // bound catches a mount that hangs; a loaded machine takes seconds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (pid_ > 0) {
            std::error_code ec;
            if (fs::exists(at / shown, ec)) {
                ready_ = true;
                break;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "keelstone mount neither served the tree nor ended";
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                test::runCommand("fusermount3 -u '" + at.string() + "' 2>/dev/null");
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~MountedVolume() { unmount(); }
    bool ready() const { return ready_; }
    // Exit status of the mount command after fusermount3 -u.
    int unmount() {
        if (pid_ <= 0)
            return exit_;
        test::runCommand("fusermount3 -u '" + at_.string() + "'");
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return exit_;
    }

private:
    fs::path at_;
    pid_t pid_ = -1;
    bool ready_ = false;
    int exit_ = -1;
};

class VmfsMount : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveFuse())
            GTEST_SKIP() << "no /dev/fuse or fusermount3 here";
    }
};

TEST_F(VmfsMount, ServesEveryFileAsTheEngineReadsItWithHolesAndNoWrites) {
    build::VolumeSpec spec = test::richVolume(1 << 20, build::Container::Mbr);
    build::Node odd = build::file("esc\x1b[31m/red", 10, 13);
    spec.root.push_back(odd);
    test::BuiltImage image(spec);
    test::TempDir dir;
    MountedVolume mount(image.path, dir / "mnt", dir / "mount.log");
    if (!mount.ready()) {
        const std::vector<std::uint8_t> log = slurp(dir / "mount.log");
        GTEST_SKIP() << "cannot mount here: " << std::string(log.begin(), log.end());
    }
    const fs::path root = dir / "mnt" / "Root";

    // Every file byte-exact, read on several threads at once.
    std::vector<std::string> files = test::richFiles();
    std::vector<int> same(files.size(), 0);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < files.size(); ++i)
        readers.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round)
                same[i] += slurp(root / files[i]) == test::expectedFile(spec, files[i]);
        });
    for (auto &t : readers)
        t.join();
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(same[i], 3) << files[i];

    // Sizes, times and modes.
    struct stat st {};
    ASSERT_EQ(::stat((root / "vm1" / "vm1.vmx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1650000000);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_EQ(::stat((dir / "mnt" / "Metafiles").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A name that a folder cannot hold as it is shows escaped.
    std::vector<std::uint8_t> oddBytes(odd.size);
    build::expectedBytes(odd, spec.blockSize, 0, oddBytes.data(), oddBytes.size());
    EXPECT_EQ(slurp(root / "esc\\x1b[31m\\x2fred"), oddBytes);

    // Holes: blocks 1 and 2 of the thin file (1 MiB blocks).
    int fd = ::open((root / "thin-flat.vmdk").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_HOLE), 1 << 20);
    EXPECT_EQ(::lseek(fd, 1 << 20, SEEK_DATA), 3 << 20);
    EXPECT_EQ(::lseek(fd, 3 << 20, SEEK_HOLE), 4 << 20);
    ::close(fd);

    // Writes of every kind are refused as on a read-only file system.
    errno = 0;
    EXPECT_LT(::open((root / "small.txt").c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_LT(::open((root / "new.txt").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_NE(::mkdir((root / "folder").c_str(), 0755), 0);
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_NE(::unlink((root / "small.txt").c_str()), 0);
    EXPECT_EQ(errno, EROFS);

    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_FALSE(fs::exists(root));
}

// Files whose blocks on the image alternate with holes and blocks to be
// zeroed: answers hand out ranges of the image beside zeros.
TEST_F(VmfsMount, FilesMixingImageBlocksHolesAndZeroedBlocksReadExactly) {
    constexpr std::uint64_t b = 1 << 20;
    build::VolumeSpec spec;
    spec.blockSize = b;
    spec.container = build::Container::Mbr;
    build::Node mixed = build::file("mixed.bin", 12 * b + 1234, 31, build::Placement::PointerBlocks);
    mixed.holes = {1, 3, 4, 10};
    mixed.toBeZeroed = {2, 5, 9};
    spec.root = {mixed, build::file("run.bin", 5 * b + 77, 32, build::Placement::Direct)};
    test::BuiltImage image(spec);
    test::TempDir dir;
    MountedVolume mount(image.path, dir / "mnt", dir / "mount.log");
    ASSERT_TRUE(mount.ready());
    const fs::path root = dir / "mnt" / "Root";
    for (const std::string name : {"mixed.bin", "run.bin"}) {
        const std::vector<std::uint8_t> expected = test::expectedFile(spec, name);
        // Reads at offsets inside blocks first, then the whole file.
        const int fd = ::open((root / name).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        for (std::uint64_t at : {b / 2 + 4096, 3 * b - 8192, 4 * b + 12288, std::uint64_t{0}}) {
            const std::uint64_t end = std::min<std::uint64_t>(at + 2 * b, expected.size());
            std::vector<std::uint8_t> got(2 * b);
            const ssize_t n = ::pread(fd, got.data(), got.size(), static_cast<off_t>(at));
            EXPECT_EQ(n, static_cast<ssize_t>(end - at)) << name << " at " << at;
            got.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            EXPECT_EQ(got, std::vector<std::uint8_t>(expected.begin() + static_cast<std::ptrdiff_t>(at),
                                                     expected.begin() + static_cast<std::ptrdiff_t>(end)))
                << name << " at " << at;
        }
        ::close(fd);
        EXPECT_EQ(slurp(root / name), expected) << name;
    }
    EXPECT_EQ(mount.unmount(), 0);
}

// Readers of one file at once, each starting elsewhere on a fresh mount: the
// kernel's read-ahead of several windows puts many requests of that file in
// flight, served on several threads, image ranges beside engine reads.
TEST_F(VmfsMount, ReadersOfOneFileAtOnceGetItsBytes) {
    constexpr std::uint64_t b = 1 << 20;
    build::VolumeSpec spec;
    spec.blockSize = b;
    build::Node big = build::file("big.bin", 24 * b + 4321, 33, build::Placement::PointerBlocks);
    big.holes = {2, 7, 8, 15};
    big.toBeZeroed = {3, 11, 20};
    spec.root = {big};
    test::BuiltImage image(spec);
    test::TempDir dir;
    MountedVolume mount(image.path, dir / "mnt", dir / "mount.log");
    ASSERT_TRUE(mount.ready());
    const std::vector<std::uint8_t> expected = test::expectedFile(spec, "big.bin");
    const fs::path path = dir / "mnt" / "Root" / "big.bin";
    constexpr int kReaders = 6;
    std::vector<int> wrong(kReaders, -1);
    std::vector<std::thread> readers;
    for (int k = 0; k < kReaders; ++k)
        readers.emplace_back([&, k] {
            // From k/6 of the file to its end, then from the start up to there.
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0)
                return;
            const std::uint64_t size = expected.size(), start = size * k / kReaders / 4096 * 4096;
            std::vector<std::uint8_t> got(size);
            int bad = 0;
            for (std::uint64_t done = 0; done < size && bad == 0;) {
                const std::uint64_t at = (start + done) % size;
                const std::uint64_t n = std::min<std::uint64_t>(b / 2 + 4096 * k, (at < start ? start : size) - at);
                bad += ::pread(fd, got.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n);
                done += n;
            }
            ::close(fd);
            wrong[k] = bad + (got != expected);
        });
    for (auto &t : readers)
        t.join();
    for (int k = 0; k < kReaders; ++k)
        EXPECT_EQ(wrong[k], 0) << "reader " << k;
    EXPECT_EQ(mount.unmount(), 0);
}

TEST_F(VmfsMount, RefusesWhatCannotBeMounted) {
    test::TempDir dir;
    {
        std::ofstream junk(dir / "junk.img", std::ios::binary);
        junk << std::string(1 << 20, 'x');
    }
    fs::create_directories(dir / "mnt");
    std::string out;
    EXPECT_EQ(test::runCommand(std::string(KEELSTONE_CLI_PATH) + " mount '" + (dir / "junk.img").string() + "' '" +
                                   (dir / "mnt").string() + "' 2>/dev/null",
                               &out),
              1);
    build::VolumeSpec spec = test::richVolume(1 << 20, build::Container::Mbr);
    test::BuiltImage image(spec);
    EXPECT_EQ(test::runCommand(std::string(KEELSTONE_CLI_PATH) + " mount '" + image.path + "' '" +
                                   (dir / "missing" / "folder").string() + "' 2>/dev/null",
                               &out),
              1);
}

// A guest file system served by path: every file (NTFS named streams as
// "file:stream") reads as it was put in, and nothing can be written.
TEST_F(VmfsMount, ServesAGuestFileSystem) {
    for (const test::GuestKind kind : {test::GuestKind::Ntfs, test::GuestKind::Ext4}) {
        SCOPED_TRACE(test::guestKindName(kind));
        if (!test::haveGuestTools(kind))
            continue;
        test::TempDir dir;
        const auto files = test::guestFiles(kind);
        std::string log;
        ASSERT_TRUE(test::makeGuestDisk(dir, "disk.img", kind, files, &log)) << log;
        MountedVolume mount((dir / "disk.img").string() + "@Partition0", dir / "mnt", dir / "mount.log", "readme.txt");
        if (!mount.ready()) {
            const std::vector<std::uint8_t> text = slurp(dir / "mount.log");
            GTEST_SKIP() << "cannot mount here: " << std::string(text.begin(), text.end());
        }
        for (const test::GuestFile &f : files) {
            const fs::path path = dir / "mnt" / (f.path + (f.stream.empty() ? "" : ":" + f.stream));
            EXPECT_EQ(slurp(path), f.bytes) << path;
            std::error_code ec;
            EXPECT_EQ(fs::file_size(path, ec), f.bytes.size()) << path;
        }
        errno = 0;
        EXPECT_LT(::open((dir / "mnt" / "readme.txt").c_str(), O_WRONLY), 0);
        EXPECT_EQ(errno, EROFS);
        EXPECT_LT(::mkdir((dir / "mnt" / "new").c_str(), 0755), 0);
        EXPECT_FALSE(fs::exists(dir / "mnt" / "missing.txt"));
        EXPECT_EQ(mount.unmount(), 0);
    }
}

} // namespace
} // namespace ks
