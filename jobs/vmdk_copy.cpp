#include "jobs/vmdk_copy.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks {

namespace {

OutputMode modeOf(const VmdkCopyRequest &request) {
    return request.newTarget ? OutputMode::Replace : OutputMode::Update;
}

// Opens the target through the one output door; the problem, or empty.
std::string openTarget(Output &out, const VmdkCopyRequest &request, const SourceSet &sources) {
    out = createOutput(request.target, sources, modeOf(request));
    if (!out.ok())
        return out.error();
    if (!request.newTarget) {
        struct stat st {};
        if (::fstat(out.fd(), &st) != 0)
            return std::strerror(errno);
        if (request.targetOffset > st.st_size || request.size > st.st_size - request.targetOffset)
            return fmt::format("the range ends past the end of the file ({} bytes)", st.st_size);
    }
    return {};
}

} // namespace

std::string vmdkTargetProblem(const std::string &target, const SourceSet &sources, bool newTarget) {
    if (target.empty())
        return "no target file";
    return outputProblem(target, sources, newTarget ? OutputMode::Replace : OutputMode::Update);
}

VmdkCopyResult copyToVmdk(Device &source, const VmdkCopyRequest &request, const SourceSet &sources,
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

    Output target;
    SourceSet all = sources;
    all.add(sourceSetOf(source));
    if (std::string problem = openTarget(target, request, all); !problem.empty())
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
        if (!target.writeAt(buffer.data(), want, static_cast<std::uint64_t>(request.targetOffset + result.copied))) {
            PostLog(log, "error", fmt::format("Create VMDK: writing {} failed: {}", request.target, target.error()),
                    kLogError);
            return result;
        }
        result.copied += want;
        progress.position(static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, UINT32_MAX - 1)) + 1);
    }
    if (::fdatasync(target.fd()) != 0 || !target.commit()) {
        PostLog(log, "error", fmt::format("Create VMDK: writing {} failed: {}", request.target,
                                          target.error().empty() ? std::strerror(errno) : target.error()),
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
