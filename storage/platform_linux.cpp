#include "storage/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <climits>
#ifdef KEELSTONE_HAVE_URING
#include <atomic>
#include <liburing.h>
#include <pthread.h>
#endif
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ks::os {

namespace fs = std::filesystem;

Handle openRead(const std::string &path, std::string *why) {
    // O_RDONLY only: no code path in the product opens a source for writing.
    // O_NONBLOCK: opening a pipe with no writer must not wait forever.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (why)
            *why = lastErrorText();
        return kNoHandle;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        const int error = errno;
        ::close(fd);
        if (why)
            *why = kNotDiskOrImage;
        errno = error == 0 ? ENODEV : error;
        return kNoHandle;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool readSmallFile(const std::string &path, std::size_t maxBytes, std::string &bytes, std::string &why) {
    Handle fd = openRead(path, &why);
    if (fd == kNoHandle)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = kNotDiskOrImage;
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        why = "the file is too large";
        return false;
    }
    bytes.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::int64_t got = bytes.empty() ? 0 : readAt(fd, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0);
    ::close(fd);
    if (got < 0) {
        why = lastErrorText();
        return false;
    }
    bytes.resize(static_cast<std::size_t>(got));
    return true;
}

void close(Handle handle) {
    if (handle != kNoHandle)
        ::close(handle);
}

std::int64_t readAt(Handle handle, void *destination, std::uint32_t length, std::int64_t offset) {
    if (handle == kNoHandle || offset < 0)
        return -1;
    auto *out = static_cast<char *>(destination);
    std::uint32_t done = 0;
    while (done < length) {
        ssize_t got = ::pread(handle, out + done, length - done, offset + done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? static_cast<std::int64_t>(done) : -1;
        }
        if (got == 0)
            break;
        done += static_cast<std::uint32_t>(got);
    }
    return done;
}

std::int64_t readScattered(Handle handle, std::span<const std::span<std::byte>> pieces, std::int64_t offset) {
    if (handle == kNoHandle || offset < 0)
        return -1;
    const std::size_t count = pieces.size();
    constexpr std::size_t kBatch = 256; // well below IOV_MAX
    iovec vectors[kBatch];
    std::int64_t done = 0;
    for (std::size_t first = 0; first < count; first += kBatch) {
        const std::size_t n = std::min(kBatch, count - first);
        std::int64_t wanted = 0;
        for (std::size_t i = 0; i < n; ++i) {
            vectors[i].iov_base = pieces[first + i].data();
            vectors[i].iov_len = pieces[first + i].size();
            wanted += static_cast<std::int64_t>(pieces[first + i].size());
        }
        ssize_t got;
        do {
            got = ::preadv(handle, vectors, static_cast<int>(n), offset + done);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            return done > 0 ? done : -1;
        done += got;
        if (got < wanted)
            break;
    }
    return done;
}

#ifdef KEELSTONE_HAVE_URING
namespace {

// Forks seen by this process: a child must not share its parent's rings.
std::atomic<unsigned> forks{0};

// One submission ring per thread, made on first use; none when the system
// refuses io_uring (old kernel, a sandbox), and then batches read one by one.
class Ring {
public:
    static constexpr unsigned kEntries = 64;
    Ring() {
        static const bool watched = pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0;
        (void)watched;
        open();
    }
    ~Ring() { close(); }
    Ring(const Ring &) = delete;
    Ring &operator=(const Ring &) = delete;
    // False when reads must go without the ring.
    bool ready() {
        if (generation_ != forks.load(std::memory_order_relaxed)) {
            close();
            open();
        }
        return ok_;
    }

    // Reads reads[0..n) (n <= kEntries, each with at most IOV_MAX pieces);
    // false when the ring failed, leaving got as it was.
    bool run(BatchRead *reads, std::size_t n) {
        vectors_.clear();
        starts_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            starts_.push_back(vectors_.size());
            for (const std::span<std::byte> &piece : reads[i].pieces)
                vectors_.push_back({piece.data(), piece.size()});
        }
        for (std::size_t i = 0; i < n; ++i) {
            io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
            if (!sqe) { // cannot happen with n <= kEntries on an empty ring
                ok_ = false;
                return false;
            }
            io_uring_prep_readv(sqe, reads[i].handle, vectors_.data() + starts_[i],
                                static_cast<unsigned>(reads[i].pieces.size()), static_cast<__u64>(reads[i].offset));
            io_uring_sqe_set_data64(sqe, i);
        }
        int submitted;
        do {
            submitted = io_uring_submit_and_wait(&ring_, static_cast<unsigned>(n));
        } while (submitted == -EINTR);
        if (submitted < 0) {
            ok_ = false; // the queue's state is unknown: read without it from now on
            return false;
        }
        std::size_t seen = 0;
        while (seen < static_cast<std::size_t>(submitted)) {
            io_uring_cqe *cqe = nullptr;
            const int waited = io_uring_wait_cqe(&ring_, &cqe);
            if (waited == -EINTR)
                continue;
            if (waited < 0) {
                ok_ = false;
                return false;
            }
            const auto index = static_cast<std::size_t>(io_uring_cqe_get_data64(cqe));
            if (index < n)
                reads[index].got = cqe->res >= 0 ? cqe->res : -1;
            io_uring_cqe_seen(&ring_, cqe);
            ++seen;
        }
        if (static_cast<std::size_t>(submitted) != n) {
            ok_ = false; // entries left in the queue
            return false;
        }
        return true;
    }

private:
    void open() {
        generation_ = forks.load(std::memory_order_relaxed);
        ok_ = io_uring_queue_init(kEntries, &ring_, 0) == 0;
        opened_ = ok_;
    }
    void close() {
        if (opened_)
            io_uring_queue_exit(&ring_);
        opened_ = ok_ = false;
    }
    io_uring ring_{};
    bool ok_ = false;     // usable
    bool opened_ = false; // to be closed, usable or not
    unsigned generation_ = 0;
    std::vector<iovec> vectors_;
    std::vector<std::size_t> starts_;
};

} // namespace
#endif

void readBatch(std::span<BatchRead> reads) {
#ifdef KEELSTONE_HAVE_URING
    thread_local Ring ring;
    auto ringable = [](const BatchRead &read) {
        return read.handle != kNoHandle && read.offset >= 0 && read.pieces.size() <= IOV_MAX;
    };
#endif
    for (std::size_t done = 0; done < reads.size();) {
#ifdef KEELSTONE_HAVE_URING
        // Reads the ring can take, in groups; a group of one gains nothing.
        if (ring.ready()) {
            std::size_t n = 0;
            while (done + n < reads.size() && n < Ring::kEntries && ringable(reads[done + n]))
                ++n;
            if (n > 1 && ring.run(reads.data() + done, n)) {
                done += n;
                continue;
            }
        }
#endif
        reads[done].got = readScattered(reads[done].handle, reads[done].pieces, reads[done].offset);
        ++done;
    }
}

std::int64_t sizeOf(Handle handle) {
    struct stat st{};
    if (::fstat(handle, &st) != 0)
        return -1;
    if (S_ISBLK(st.st_mode)) {
        std::uint64_t bytes = 0;
        if (::ioctl(handle, BLKGETSIZE64, &bytes) != 0)
            return -1;
        return static_cast<std::int64_t>(bytes);
    }
    return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
}

bool isBlockDevice(const std::string &path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

bool sameFile(const std::string &a, const std::string &b) {
    struct stat first{}, second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

std::string lastErrorText() { return std::strerror(errno); }

namespace {

std::string readSysText(const fs::path &file) {
    std::ifstream in(file);
    if (!in)
        return {};
    std::string text;
    std::getline(in, text, '\0');
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Unit serial number page 0x80: four header bytes, then the serial.
std::string serialFromVpd80(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (page.size() < 4)
        return {};
    std::size_t length = static_cast<unsigned char>(page[3]);
    return page.substr(4, std::min(length, page.size() - 4));
}

} // namespace

std::vector<BlockEntry> listBlockEntries() {
    std::vector<BlockEntry> entries;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/sys/block", ec)) {
        BlockEntry e;
        e.name = entry.path().filename().string();
        const std::string size = readSysText(entry.path() / "size");
        char *end = nullptr;
        const long long sectors = std::strtoll(size.c_str(), &end, 10);
        if (!size.empty() && end && *end == '\0' && sectors >= 0)
            e.sectors = sectors;
        e.removable = readSysText(entry.path() / "removable") == "1";
        entries.push_back(std::move(e));
    }
    return entries;
}

DiskFacts describeDisk(const std::string &name, Handle open) {
    DiskFacts facts;
    facts.name = name;
    facts.node = "/dev/" + name;
    fs::path block = fs::path("/sys/block") / name;
    fs::path device = block / "device";
    facts.vendor = readSysText(device / "vendor");
    facts.product = readSysText(device / "model");
    facts.revision = readSysText(device / "rev");
    if (facts.revision.empty())
        facts.revision = readSysText(device / "firmware_rev");
    facts.serial = readSysText(device / "serial");
    if (facts.serial.empty())
        facts.serial = readSysText(block / "serial");
    if (facts.serial.empty())
        facts.serial = serialFromVpd80(device / "vpd_pg80");

    std::uint64_t bytes = 0;
    if (::ioctl(open, BLKGETSIZE64, &bytes) == 0) {
        facts.sizeKnown = true;
        facts.sizeBytes = static_cast<std::int64_t>(bytes);
    } else {
        facts.sizeError = lastErrorText();
    }
    struct hd_geometry geometry{};
    if (::ioctl(open, HDIO_GETGEO, &geometry) == 0 && geometry.heads && geometry.sectors) {
        facts.geometryKnown = true;
        facts.heads = geometry.heads;
        facts.sectorsPerTrack = geometry.sectors;
        // The ioctl's cylinder field is 16 bits; derive the full count.
        std::uint64_t perCylinder = std::uint64_t(geometry.heads) * geometry.sectors * 512;
        facts.cylinders = static_cast<std::uint32_t>(bytes / perCylinder);
    } else {
        facts.geometryError = lastErrorText();
    }
    return facts;
}

std::optional<MountInfoLine> parseMountInfoLine(const std::string &line) {
    // id parent major:minor root mountpoint options ... - type source options
    std::istringstream fields(line);
    std::string id, parent;
    MountInfoLine parsed;
    if (!(fields >> id >> parent >> parsed.majorMinor >> parsed.root >> parsed.mountPoint))
        return std::nullopt;
    const auto colon = parsed.majorMinor.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == parsed.majorMinor.size() ||
        parsed.majorMinor.find_first_not_of("0123456789:") != std::string::npos)
        return std::nullopt;
    // mountinfo escapes blanks, tabs, newlines and backslashes as octal (\040).
    for (std::string *text : {&parsed.root, &parsed.mountPoint}) {
        std::string decoded;
        const std::string &raw = *text;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 3 < raw.size()) {
                int value = 0;
                bool octal = true;
                for (int k = 1; k <= 3 && octal; ++k) {
                    const char ch = raw[i + k];
                    octal = ch >= '0' && ch <= '7';
                    value = value * 8 + (ch - '0');
                }
                if (octal) {
                    decoded.push_back(static_cast<char>(value));
                    i += 3;
                    continue;
                }
            }
            decoded.push_back(raw[i]);
        }
        *text = decoded;
    }
    // Optional fields, then "-" and the type.
    for (std::string field; fields >> field;)
        if (field == "-") {
            fields >> parsed.type;
            break;
        }
    return parsed;
}

bool raiseFuseReadAhead(const std::string &mountPoint, unsigned kib) {
    std::ifstream in("/proc/self/mountinfo");
    std::string majorMinor;
    for (std::string line; std::getline(in, line);) {
        std::optional<MountInfoLine> parsed = parseMountInfoLine(line);
        if (parsed && parsed->mountPoint == mountPoint)
            majorMinor = parsed->type.starts_with("fuse") ? parsed->majorMinor : std::string();
    }
    if (majorMinor.empty())
        return false;
    const fs::path knob = fs::path("/sys/class/bdi") / majorMinor / "read_ahead_kb";
    const std::string now = readSysText(knob);
    if (!now.empty() && std::strtoul(now.c_str(), nullptr, 10) >= kib)
        return true;
    std::ofstream out(knob);
    out << kib << '\n';
    out.flush();
    return static_cast<bool>(out);
}

std::vector<MountedPartition> listMountedPartitions() {
    std::vector<MountedPartition> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::optional<MountInfoLine> parsed = parseMountInfoLine(line);
        // A bind mount shows a folder of a file system, not the file system.
        if (!parsed || parsed->root != "/")
            continue;
        const fs::path sys = fs::path("/sys/dev/block") / parsed->majorMinor;
        std::error_code ec;
        const fs::path real = fs::canonical(sys, ec);
        if (ec)
            continue;
        MountedPartition mount;
        if (fs::exists(sys / "partition", ec)) {
            const std::string start = readSysText(real / "start");
            char *end = nullptr;
            const long long sectors = std::strtoll(start.c_str(), &end, 10);
            if (start.empty() || end == start.c_str() || sectors < 0)
                continue;
            mount.disk = real.parent_path().filename().string();
            mount.startBytes = static_cast<std::int64_t>(sectors) * 512;
        } else if (fs::exists(fs::path("/sys/block") / real.filename(), ec)) {
            // A file system on the whole device (no partition map, LVM, md).
            mount.disk = real.filename().string();
            mount.startBytes = 0;
        } else {
            continue;
        }
        mount.mountPoint = parsed->mountPoint;
        mounts.push_back(mount);
    }
    return mounts;
}

} // namespace ks::os
namespace ks::os {
bool isTerminal(int fd) { return ::isatty(fd) == 1; }
} // namespace ks::os
