#include "vmfs/copy_tree.h"

#include "vmfs/output_files.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace ks {

namespace {

constexpr const char *kCopySource = "Copy out";
// Deeper than any real folder tree; a guard against damaged ones.
constexpr int kMaxDepth = 256;

class TreeCopier {
public:
    TreeCopier(CopySource &source, LogSink *log, const CopyProgress &progress, const std::atomic<bool> *cancel)
        : source_(source), log_(log), progress_(progress), cancel_(cancel), buffer_(kCopyPiece) {}

    // Live names first, so a deleted name never takes the plain spelling
    // from a live file of the same name.
    static std::vector<CopyNode> ordered(std::vector<CopyNode> nodes) {
        std::stable_partition(nodes.begin(), nodes.end(), [](const CopyNode &n) { return !n.deleted; });
        return nodes;
    }

    void addTotal(const CopyNode &node, int depth) {
        if (!node.folder) {
            total_ += node.size;
            return;
        }
        if (depth >= kMaxDepth || !enter(node))
            return;
        if (auto kids = source_.children(node))
            for (const CopyNode &kid : *kids)
                addTotal(kid, depth + 1);
        leave(node);
    }

    void copy(const CopyNode &node, const std::filesystem::path &folder, int depth) {
        if (stopped())
            return;
        std::string name = safeFileName(node.name);
        if (name != node.name)
            PostLog(log_, "warning", fmt::format("Name {} from the volume saved as {}", node.name, name), kLogWarning);
        if (node.folder)
            copyFolder(node, folder, name, depth);
        else
            copyFile(node, folder, name);
    }

    bool stopped() const { return result.canceled || (cancel_ && cancel_->load()); }

    CopyOutResult result;

private:
    bool enter(const CopyNode &folder) { return path_.insert(folder.identity).second; }
    void leave(const CopyNode &folder) { path_.erase(folder.identity); }

    void noteRenamed(const std::string &wanted, const std::filesystem::path &got) {
        if (got.filename().string() != wanted)
            PostLog(log_, "warning", fmt::format("{} exists already; saved as {}", wanted, got.string()), kLogWarning);
    }

    void copyFolder(const CopyNode &node, const std::filesystem::path &folder, const std::string &name, int depth) {
        if (depth >= kMaxDepth || !enter(node)) {
            PostLog(log_, "error",
                    fmt::format("Copy: folder {} skipped: {}", node.name,
                                depth >= kMaxDepth ? fmt::format("deeper than {} levels", kMaxDepth)
                                                   : std::string("it contains itself")),
                    kLogError);
            ++result.errors;
            return;
        }
        std::string error;
        std::filesystem::path made = createFolder(folder, name, error);
        if (made.empty()) {
            PostLog(log_, "error", fmt::format("Copy: cannot create folder {}: {}", (folder / name).string(), error),
                    kLogError);
            ++result.errors;
            leave(node);
            return;
        }
        noteRenamed(name, made);
        if (auto kids = source_.children(node)) {
            for (const CopyNode &kid : ordered(std::move(*kids)))
                copy(kid, made, depth + 1);
        } else {
            ++result.errors;
        }
        if (node.modifyTime != 0)
            setFolderTime(made, node.modifyTime);
        leave(node);
    }

    void copyFile(const CopyNode &node, const std::filesystem::path &folder, const std::string &name) {
        OutputFile out;
        if (!out.create(folder, name)) {
            PostLog(log_, "error", fmt::format("Copy: cannot create {}: {}", (folder / name).string(), out.errorText()),
                    kLogError);
            ++result.errors;
            return;
        }
        noteRenamed(name, out.path());
        for (std::uint64_t offset = 0; offset < node.size;) {
            if (cancel_ && cancel_->load()) {
                out.discard();
                result.canceled = true;
                PostLog(log_, "warning",
                        fmt::format("Copy: {} canceled; the unfinished file was removed", out.path().string()),
                        kLogWarning);
                return;
            }
            auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kCopyPiece, node.size - offset));
            if (!source_.read(node, offset, buffer_.data(), n)) {
                std::filesystem::path kept = out.keepAsPartial();
                PostLog(log_, "error",
                        fmt::format("Copy: {} failed at offset {}; the bytes before it are kept as {}", node.name,
                                    offset, kept.string()),
                        kLogError);
                ++result.errors;
                done_ += node.size - offset;
                report();
                return;
            }
            if (!out.write(buffer_.data(), n)) {
                std::string error = out.errorText();
                out.discard();
                PostLog(log_, "error", fmt::format("Copy: cannot write {}: {}", out.path().string(), error), kLogError);
                ++result.errors;
                done_ += node.size - offset;
                report();
                return;
            }
            offset += n;
            done_ += n;
            report();
        }
        if (!out.finish(node.size, node.modifyTime)) {
            PostLog(log_, "error", fmt::format("Copy: cannot finish {}: {}", out.path().string(), out.errorText()),
                    kLogError);
            ++result.errors;
            return;
        }
        ++result.files;
        result.bytes += node.size;
        PostLog(log_, kCopySource, fmt::format("Copied {} ({} bytes)", out.path().string(), node.size), kLogInfo);
    }

    void report() {
        if (progress_)
            progress_(done_, total_);
    }

    CopySource &source_;
    LogSink *log_;
    const CopyProgress &progress_;
    const std::atomic<bool> *cancel_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::set<std::uint64_t> path_; // folders being copied, from the top down
    std::vector<std::uint8_t> buffer_;
};

} // namespace

CopyOutResult copyTree(CopySource &source, const std::vector<CopyNode> &nodes,
                       const std::filesystem::path &destination, LogSink *log, const CopyProgress &progress,
                       const std::atomic<bool> *cancel) {
    std::error_code ec;
    if (!std::filesystem::is_directory(destination, ec)) {
        PostLog(log, "error", fmt::format("Copy: {} is not a folder", destination.string()), kLogError);
        CopyOutResult failed;
        failed.errors = 1;
        return failed;
    }
    TreeCopier copier(source, log, progress, cancel);
    for (const CopyNode &node : nodes)
        copier.addTotal(node, 0);
    for (const CopyNode &node : TreeCopier::ordered(nodes))
        copier.copy(node, destination, 0);
    CopyOutResult result = copier.result;
    if (!result.canceled && cancel && cancel->load())
        result.canceled = true;
    PostLog(log, kCopySource,
            fmt::format("{}: {} files, {} bytes, {} errors", result.canceled ? "Canceled" : "Finished", result.files,
                        result.bytes, result.errors),
            result.errors || result.canceled ? kLogWarning : kLogSuccess);
    return result;
}

} // namespace ks
