#include "storage/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks {

namespace {

constexpr const char *kExists = "it exists already";
// Enough alternatives of ".partial" for any folder.
constexpr int kMaxPartialNames = 10000;

std::string errnoText(int error) { return std::strerror(error); }

// Writes all n bytes through put(bytes, left, written so far), again after
// an interrupted call; error says why it stopped.
template <class Put>
bool writeAll(const void *bytes, std::size_t n, std::string &error, Put &&put) {
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    std::uint64_t written = 0;
    while (n > 0) {
        ssize_t done = put(p, n, written);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            error = done < 0 ? errnoText(errno) : "nothing written";
            return false;
        }
        p += done;
        written += static_cast<std::uint64_t>(done);
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

// What a file of this mode is, when it is not a regular file.
std::string specialKind(mode_t mode) {
    if (S_ISBLK(mode))
        return "it is a block device";
    if (S_ISCHR(mode))
        return "it is a character device";
    if (S_ISDIR(mode))
        return "it is a folder";
    if (S_ISFIFO(mode))
        return "it is a pipe";
    if (S_ISSOCK(mode))
        return "it is a socket";
    if (!S_ISREG(mode))
        return "it is not a regular file";
    return {};
}

// Refusals that hold for a file already opened (or found) at the target.
std::string problemOfFile(const struct stat &st, const SourceSet &sources) {
    if (std::string kind = specialKind(st.st_mode); !kind.empty())
        return kind;
    if (std::string source = sources.sourceOf(st.st_dev, st.st_ino); !source.empty())
        return fmt::format("it is the source {}", source);
    return {};
}

std::string partialName(const std::string &path, int k) {
    std::filesystem::path p(path);
    std::string name = p.filename().string() + ".partial";
    if (k > 0) {
        auto dot = name.rfind('.');
        name = name.substr(0, dot) + " (" + std::to_string(k) + ")" + name.substr(dot);
    }
    return (p.parent_path() / name).string();
}

} // namespace

std::string SourceSet::sourceOf(std::uint64_t device, std::uint64_t inode) const {
    for (const std::string &path : paths_) {
        struct stat s {};
        if (::stat(path.c_str(), &s) == 0 && s.st_dev == device && s.st_ino == inode)
            return path;
    }
    return {};
}

SourceSet sourceSetOf(const Device &d) {
    SourceSet set;
    set.add(d.path);
    if (d.source)
        for (const std::string &file : d.source->files())
            set.add(file);
    for (const auto &[key, row] : d.raidRows)
        for (const auto &[column, member] : row)
            set.add(member.path);
    for (const LvSegment &s : d.segments)
        if (s.member)
            set.add(s.member->path);
    return set;
}

SourceSet sourceSetOf(const DeviceList &devices) {
    SourceSet set;
    for (const Device &d : devices)
        set.add(sourceSetOf(d));
    return set;
}

std::string outputProblem(const std::string &path, const SourceSet &sources, OutputMode mode) {
    if (path.empty())
        return "no file name";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return errnoText(errno);
        return mode == OutputMode::Update ? "it does not exist" : std::string();
    }
    if (S_ISLNK(st.st_mode)) {
        // Judged by what the link points at; a dangling link is a taken name.
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0) {
            if (std::string problem = problemOfFile(target, sources); !problem.empty())
                return problem;
        }
        return mode == OutputMode::New ? kExists : "it is a symbolic link";
    }
    if (std::string problem = problemOfFile(st, sources); !problem.empty())
        return problem;
    return mode == OutputMode::New ? kExists : std::string();
}

bool saveLogFile(const std::string &path, const std::vector<LogRow> &rows, const SourceSet &sources, OutputMode mode,
                 std::string *why) {
    return writeSmallFile(path, encodeLogFile(rows), sources, mode, why);
}

bool isExistsRefusal(const std::string &why) { return why == kExists; }

Output createOutput(const std::string &path, const SourceSet &sources, OutputMode mode, OutputStaging staging) {
    Output out;
    out.path_ = path;
    if (std::string problem = outputProblem(path, sources, mode); !problem.empty()) {
        out.error_ = problem;
        return out;
    }
    const int base = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    if (staging == OutputStaging::Staged && mode != OutputMode::Update) {
        std::filesystem::path p(path);
        std::string pattern = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
        int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            out.error_ = errnoText(errno);
            return out;
        }
        ::fchmod(fd, 0644);
        out.fd_ = fd;
        out.mode_ = mode;
        out.sources_ = sources;
        out.temporary_ = pattern;
        out.created_ = true;
        return out;
    }
    int fd = -1;
    if (mode != OutputMode::Update) {
        do {
            fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            out.fd_ = fd;
            out.created_ = true;
            return out;
        }
        if (errno != EEXIST || mode == OutputMode::New) {
            out.error_ = errno == EEXIST ? kExists : errnoText(errno);
            return out;
        }
    }
    // An existing file: opened without truncation and without waiting, so
    // nothing is cut and nothing blocks before the checks on what was opened.
    do {
        fd = ::open(path.c_str(), base | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        out.error_ = errno == ELOOP ? "it is a symbolic link" : errnoText(errno);
        return out;
    }
    struct stat st {};
    std::string problem = ::fstat(fd, &st) == 0 ? problemOfFile(st, sources) : errnoText(errno);
    if (problem.empty() && mode == OutputMode::Replace && ::ftruncate(fd, 0) != 0)
        problem = errnoText(errno);
    if (!problem.empty()) {
        ::close(fd);
        out.error_ = problem;
        return out;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    out.fd_ = fd;
    return out;
}

bool writeSmallFile(const std::string &path, const std::string &bytes, const SourceSet &sources, OutputMode mode,
                    std::string *why) {
    Output out = createOutput(path, sources, mode, OutputStaging::Staged);
    bool ok = out.ok() && out.write(bytes.data(), bytes.size()) && out.commit();
    if (!ok && why)
        *why = out.error();
    return ok;
}

Output::~Output() {
    closeFd();
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
}

Output::Output(Output &&other) noexcept { *this = std::move(other); }

Output &Output::operator=(Output &&other) noexcept {
    if (this != &other) {
        closeFd();
        if (!temporary_.empty())
            ::unlink(temporary_.c_str());
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        temporary_ = std::move(other.temporary_);
        created_ = other.created_;
        mode_ = other.mode_;
        sources_ = std::move(other.sources_);
        error_ = std::move(other.error_);
        other.fd_ = -1;
        other.temporary_.clear();
    }
    return *this;
}

void Output::closeFd() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool Output::write(const void *bytes, std::size_t n) {
    return writeAll(bytes, n, error_, [this](const std::uint8_t *p, std::size_t left, std::uint64_t) {
        return ::write(fd_, p, left);
    });
}

bool Output::writeAt(const void *bytes, std::size_t n, std::uint64_t offset) {
    return writeAll(bytes, n, error_, [this, offset](const std::uint8_t *p, std::size_t left, std::uint64_t done) {
        return ::pwrite(fd_, p, left, static_cast<off_t>(offset + done));
    });
}

bool Output::skip(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(INT64_MAX) || ::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) {
        error_ = n > static_cast<std::uint64_t>(INT64_MAX) ? "offset too large" : errnoText(errno);
        return false;
    }
    return true;
}

bool Output::resize(std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(INT64_MAX) || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        error_ = size > static_cast<std::uint64_t>(INT64_MAX) ? "size too large" : errnoText(errno);
        return false;
    }
    return true;
}

bool Output::setModifyTime(std::uint32_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    if (::futimens(fd_, times) != 0) {
        error_ = errnoText(errno);
        return false;
    }
    return true;
}

bool Output::commit() {
    if (fd_ < 0) {
        if (error_.empty())
            error_ = "not open";
        return false;
    }
    if (!temporary_.empty() && ::fdatasync(fd_) != 0) {
        error_ = errnoText(errno);
        discard();
        return false;
    }
    int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) {
        error_ = errnoText(errno);
        discard();
        return false;
    }
    if (temporary_.empty())
        return true;
    // The checks again at the last moment: the name may have changed since.
    if (std::string problem = outputProblem(path_, sources_, mode_); !problem.empty()) {
        error_ = problem;
        discard();
        return false;
    }
    int renamed = mode_ == OutputMode::New
                      ? ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE)
                      : ::rename(temporary_.c_str(), path_.c_str());
    if (renamed != 0 && mode_ == OutputMode::New && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: link() never replaces either.
        renamed = ::link(temporary_.c_str(), path_.c_str());
        if (renamed == 0)
            ::unlink(temporary_.c_str());
    }
    if (renamed != 0) {
        error_ = errno == EEXIST ? kExists : errnoText(errno);
        discard();
        return false;
    }
    temporary_.clear();
    return true;
}

void Output::discard() {
    closeFd();
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    } else if (created_ && !path_.empty()) {
        ::unlink(path_.c_str());
        created_ = false;
    }
}

std::string Output::keepAsPartial() {
    closeFd();
    if (!temporary_.empty())
        return path_;
    // link() refuses an existing name, so no other file is replaced.
    for (int k = 0; k < kMaxPartialNames; ++k) {
        std::string candidate = partialName(path_, k);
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

} // namespace ks
