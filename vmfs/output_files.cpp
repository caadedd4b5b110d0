#include "vmfs/output_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks {

namespace {

// Enough alternatives for any folder a person fills by hand.
constexpr int kMaxAlternatives = 10000;

std::string errnoText() { return std::strerror(errno); }

// Access time left alone, modification time set.
void modifyTimes(struct timespec (&times)[2], std::uint32_t modifyTime) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modifyTime);
    times[1].tv_nsec = 0;
}

} // namespace

std::string numberedName(const std::string &name, int k) {
    if (k == 0)
        return name;
    std::string stem = name, ext;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    return stem + " (" + std::to_string(k) + ")" + ext;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool OutputFile::create(const std::filesystem::path &folder, const std::string &name) {
    for (int k = 0; k < kMaxAlternatives; ++k) {
        std::filesystem::path candidate = folder / numberedName(name, k);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            fd_ = fd;
            path_ = candidate;
            return true;
        }
        if (errno != EEXIST) {
            error_ = errnoText();
            return false;
        }
    }
    error_ = "no free name";
    return false;
}

bool OutputFile::write(const void *bytes, std::size_t n) {
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    while (n > 0) {
        ssize_t done = ::write(fd_, p, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            error_ = done < 0 ? errnoText() : "nothing written";
            return false;
        }
        p += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

bool OutputFile::finish(std::uint32_t modifyTime) {
    struct timespec times[2];
    modifyTimes(times, modifyTime);
    bool ok = ::futimens(fd_, times) == 0;
    if (!ok)
        error_ = errnoText();
    if (::close(fd_) != 0 && ok) {
        error_ = errnoText();
        ok = false;
    }
    fd_ = -1;
    return ok;
}

void OutputFile::discard() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!path_.empty())
        ::unlink(path_.c_str());
}

std::filesystem::path OutputFile::keepAsPartial() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // link() refuses an existing target, so no other file is replaced.
    std::string base = path_.filename().string() + ".partial";
    for (int k = 0; k < kMaxAlternatives; ++k) {
        std::filesystem::path candidate = path_.parent_path() / numberedName(base, k);
        if (::link(path_.c_str(), candidate.c_str()) == 0) {
            ::unlink(path_.c_str());
            path_ = candidate;
            return path_;
        }
        if (errno != EEXIST)
            break;
    }
    return path_;
}

std::filesystem::path createFolder(const std::filesystem::path &parent, const std::string &name,
                                   std::string &errorText) {
    for (int k = 0; k < kMaxAlternatives; ++k) {
        std::filesystem::path candidate = parent / numberedName(name, k);
        if (::mkdir(candidate.c_str(), 0755) == 0)
            return candidate;
        if (errno != EEXIST) {
            errorText = errnoText();
            return {};
        }
    }
    errorText = "no free name";
    return {};
}

bool setFolderTime(const std::filesystem::path &folder, std::uint32_t modifyTime) {
    struct timespec times[2];
    modifyTimes(times, modifyTime);
    return ::utimensat(AT_FDCWD, folder.c_str(), times, 0) == 0;
}

} // namespace ks
