#include "jobs/vmdk_copy.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks {

namespace {

constexpr const char *kSource = "Create VMDK";

bool sameFile(const struct stat &a, const std::string &path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 && s.st_dev == a.st_dev && s.st_ino == a.st_ino;
}

std::string problemOfOpened(const struct stat &st, const std::vector<std::string> &sources) {
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    for (const std::string &source : sources)
        if (sameFile(st, source))
            return fmt::format("it is the source {}", source);
    return {};
}

std::vector<std::string> withOwnPaths(const Device &source, std::vector<std::string> sources) {
    sources.push_back(source.path);
    for (const auto &[key, row] : source.raidRows)
        for (const auto &[column, member] : row)
            sources.push_back(member.path);
    for (const LvSegment &segment : source.segments)
        if (segment.member)
            sources.push_back(segment.member->path);
    return sources;
}

class Target {
public:
    ~Target() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }
    // Opens without truncating: nothing is cut before the checks pass.
    std::string open(const VmdkCopyRequest &request, const std::vector<std::string> &sources) {
        if (std::string problem = vmdkTargetProblem(request.target, sources); !problem.empty())
            return problem;
        int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
        if (request.newTarget)
            flags |= O_CREAT;
        fd_ = ::open(request.target.c_str(), flags, 0644);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0)
            return std::strerror(errno);
        // Checked again on what was opened: the path may have changed since.
        if (std::string problem = problemOfOpened(st, sources); !problem.empty())
            return problem;
        if (request.newTarget) {
            if (::ftruncate(fd_, 0) != 0)
                return std::strerror(errno);
        } else if (request.targetOffset > st.st_size || request.size > st.st_size - request.targetOffset) {
            return fmt::format("the range ends past the end of the file ({} bytes)", st.st_size);
        }
        return {};
    }
    bool write(const std::uint8_t *bytes, std::size_t n, std::int64_t at) {
        while (n > 0) {
            ssize_t done = ::pwrite(fd_, bytes, n, static_cast<off_t>(at));
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0)
                return false;
            bytes += done;
            at += done;
            n -= static_cast<std::size_t>(done);
        }
        return true;
    }
    bool finish() {
        bool ok = ::fdatasync(fd_) == 0;
        ok = ::close(fd_) == 0 && ok;
        fd_ = -1;
        return ok;
    }

private:
    int fd_ = -1;
};

} // namespace

std::string vmdkTargetProblem(const std::string &target, const std::vector<std::string> &sources) {
    if (target.empty())
        return "no target file";
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    return problemOfOpened(st, sources);
}

VmdkCopyResult copyToVmdk(Device &source, const VmdkCopyRequest &request, const std::vector<std::string> &sources,
                          const JobProgress &progress, LogSink *log, const std::atomic<bool> *cancel) {
    VmdkCopyResult result;
    auto refuse = [&](const std::string &why) {
        PostLog(log, "error", fmt::format("Create VMDK: {} is not written: {}", request.target, why), kLogError);
        result.status = VmdkCopyStatus::Refused;
        return result;
    };
    if (request.start < 0 || request.size < 0 || request.targetOffset < 0)
        return refuse("a negative start, size or offset");
    if (request.start > source.sizeBytes || request.size > source.sizeBytes - request.start)
        return refuse(fmt::format("the range {}+{} passes the end of {} ({} bytes)", request.start, request.size,
                                  source.displayName, source.sizeBytes));
    if (request.targetOffset > INT64_MAX - request.size)
        return refuse("the target offset is too large");

    Target target;
    if (std::string problem = target.open(request, withOwnPaths(source, sources)); !problem.empty())
        return refuse(problem);

    OpenDevice open(source);
    if (!open.ok()) {
        PostLogName(log, "error", source.displayName, kLogError);
        return result;
    }
    const std::uint64_t pieces = (static_cast<std::uint64_t>(request.size) + kVmdkCopyPiece - 1) / kVmdkCopyPiece;
    progress.range(static_cast<std::uint32_t>(std::min<std::uint64_t>(pieces, UINT32_MAX)));
    std::vector<std::uint8_t> buffer(kVmdkCopyPiece);
    for (std::uint64_t piece = 0; piece < pieces; ++piece) {
        if (cancel && cancel->load()) {
            result.status = VmdkCopyStatus::Cancelled;
            return result;
        }
        const std::int64_t at = request.start + result.copied;
        const std::uint32_t want =
            static_cast<std::uint32_t>(std::min<std::int64_t>(kVmdkCopyPiece, request.size - result.copied));
        // A disk may hand back less than asked: read on until the piece is whole.
        std::uint32_t have = 0;
        while (have < want) {
            std::uint32_t got = readDevice(open.handle(), buffer.data() + have, want - have, at + have);
            if (got == 0) {
                PostLogNameOffset(log, "error", source.displayName, at + have, kLogError);
                return result;
            }
            have += got;
        }
        if (!target.write(buffer.data(), want, request.targetOffset + result.copied)) {
            PostLog(log, "error", fmt::format("Create VMDK: writing {} failed: {}", request.target, std::strerror(errno)),
                    kLogError);
            return result;
        }
        result.copied += want;
        progress.position(static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, UINT32_MAX - 1)) + 1);
    }
    if (!target.finish()) {
        PostLog(log, "error", fmt::format("Create VMDK: writing {} failed: {}", request.target, std::strerror(errno)),
                kLogError);
        return result;
    }
    result.status = VmdkCopyStatus::Copied;
    return result;
}

std::string vmdkCopyEndLine(const VmdkCopyResult &result, const std::string &target) {
    switch (result.status) {
    case VmdkCopyStatus::Copied: return fmt::format("Create VMDK: {} completed, {} bytes", target, result.copied);
    case VmdkCopyStatus::Cancelled:
        return fmt::format("Create VMDK: {} is canceled after {} bytes; the file is incomplete", target, result.copied);
    case VmdkCopyStatus::Refused: return fmt::format("Create VMDK: {} was not written", target);
    case VmdkCopyStatus::Failed: break;
    }
    return fmt::format("Create VMDK: {} failed after {} bytes; the file is incomplete", target, result.copied);
}

} // namespace ks
