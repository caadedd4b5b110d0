/*
 * Copies folders and files from a CopySource into an existing folder. copyTree walks the nodes
 * twice: first to add up the sizes for the progress total, then to make each folder and copy what
 * lies in it. A file moves in runs: a stretch known to be empty is skipped, other bytes are read
 * into a buffer, written, and queued for the hasher when digests are wanted. One TreeCopier holds
 * the counters, buffers and hasher for the whole call. A failed file or folder is logged and
 * counted and the walk goes on; a cancel ends it.
 */
#include "vmfs/copy_tree.h"

#include "vmfs/output_files.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <set>

namespace ks {

namespace {

constexpr const char *kCopySource = "Copy out";
// Deeper than any real folder tree; a guard against damaged ones.
constexpr int kMaxDepth = 256;
// Zero runs read from readers that cannot tell holes are left out in blocks
// of this size (the page and block size of the usual destinations).
constexpr std::uint32_t kZeroBlock = 4096;
// Pieces in flight while hashing: the copy reads ahead of the slower digest
// by this many pieces, so a stall on either side does not stop the other.
constexpr std::size_t kHashedPieces = 6;

// Compares against a static block of zeros, up to 4096 bytes a time, and stops at the first block
// that differs. An empty range counts as zero.
bool allZero(const std::uint8_t *p, std::size_t n) {
    static const std::uint8_t zeros[kZeroBlock] = {};
    while (n > 0) {
        const std::size_t k = std::min<std::size_t>(n, kZeroBlock);
        if (std::memcmp(p, zeros, k) != 0)
            return false;
        p += k;
        n -= k;
    }
    return true;
}

// State of one copyTree call. addTotal must have seen all top nodes before the first copy, because
// report passes total_ with every step. The result is moved out at the end, so an instance is good
// for one run.
class TreeCopier {
public:
    TreeCopier(CopySource &source, LogSink *log, const CopyProgress &progress, const std::atomic<bool> *cancel,
               const CopyOptions &options)
        : source_(source), log_(log), progress_(progress), cancel_(cancel), options_(options),
          zerosAsHoles_(!options.dense && source.zerosReadAreHoles()) {
        // Without hashing a piece is written before the next is read, so one buffer is enough.
        // With hashing, six buffers of 2 MiB take 12 MiB.
        buffers_.resize(options.hash ? kHashedPieces : 1);
        for (auto &buffer : buffers_)
            buffer.resize(kCopyPiece);
        if (options.hash)
            hasher_ = std::make_unique<StreamHasher>();
    }

    // Live names first, so a deleted name never takes the plain spelling
    // from a live file of the same name.
    static std::vector<CopyNode> ordered(std::vector<CopyNode> nodes) {
        // The partition is stable: within the live names, and within the deleted ones, the
        // reader's order is kept.
        std::stable_partition(nodes.begin(), nodes.end(), [](const CopyNode &n) { return !n.deleted; });
        return nodes;
    }

    // Sums file sizes below a node under the same depth and loop guards as copyFolder, so a folder
    // that contains itself ends the recursion here too. Errors are not counted here, since the
    // copy meets the same folders again.
    void addTotal(const CopyNode &node, int depth) {
        if (!node.folder) {
            total_ += node.size;
            return;
        }
        if (depth >= kMaxDepth || !enter(node))
            return;
        if (auto kids = source_.children(node))
            for (const CopyNode &kid : kids->nodes)
                addTotal(kid, depth + 1);
        leave(node);
    }

    void copy(const CopyNode &node, const std::filesystem::path &folder, const std::string &volumePath, int depth) {
        if (stopped())
            return;
        // Only the name on disk is made safe; volumePath keeps the spelling read from the volume,
        // so logs and the report can be matched to it.
        std::string name = safeFileName(node.name);
        if (name != node.name)
            PostLog(log_, "warning", fmt::format("Name {} from the volume saved as {}", node.name, name), kLogWarning);
        if (node.folder)
            copyFolder(node, folder, name, volumePath, depth);
        else
            copyFile(node, folder, name, volumePath);
    }

    // A cancel noted in the result stays in force while the recursion unwinds, even if the shared
    // flag is cleared meanwhile.
    bool stopped() const { return result.canceled || (cancel_ && cancel_->load()); }

    CopyOutResult result;

private:
    // False when the identity is already on the path from the top down to here. leave takes it off
    // again, so a folder listed in two separate places is copied twice; only one met below itself
    // is refused.
    bool enter(const CopyNode &folder) { return path_.insert(folder.identity).second; }
    void leave(const CopyNode &folder) { path_.erase(folder.identity); }

    void noteRenamed(const std::string &wanted, const std::filesystem::path &got) {
        if (got.filename().string() != wanted)
            PostLog(log_, "warning", fmt::format("{} exists already; saved as {}", wanted, got.string()), kLogWarning);
    }

    void copyFolder(const CopyNode &node, const std::filesystem::path &folder, const std::string &name,
                    const std::string &volumePath, int depth) {
        // The depth is tested first, so enter is not called for a folder that is too deep. This
        // exit must not call leave: for a loop, the identity on the path belongs to the ancestor
        // still being copied.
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
        // A folder that cannot be listed stays behind empty and counts as one error; a partial
        // listing also counts once, and its readable nodes are still copied.
        auto kids = source_.children(node);
        if (!kids || kids->partial)
            ++result.errors;
        if (kids)
            for (const CopyNode &kid : ordered(std::move(kids->nodes)))
                copy(kid, made, volumePath + "/" + kid.name, depth + 1);
        // Set after the children are copied, because creating entries in a folder changes its
        // modification time. A time of 0 leaves the folder's own time alone.
        if (node.modifyTime != 0)
            setFolderTime(made, node.modifyTime);
        leave(node);
    }

    // How much from offset on can be read as one piece, or skipped as zeros.
    std::uint64_t nextRun(const CopyNode &node, std::uint64_t offset, bool &zeros) {
        // Needs offset < node.size, which the loop in copyFile ensures; otherwise the subtraction
        // would wrap.
        const std::uint64_t limit = std::min<std::uint64_t>(kCopyPiece, node.size - offset);
        zeros = false;
        if (options_.dense)
            return limit;
        // The test on piece.end makes sure a zero run moves forward; a piece ending at or before
        // offset is read as data instead.
        Piece piece = source_.pieceAt(node, offset);
        if (piece.kind == PieceKind::Zeros && piece.end > offset) {
            zeros = true;
            std::uint64_t end = piece.end;
            // A long hole is skipped at once, not a piece at a time.
            while (end < node.size) {
                piece = source_.pieceAt(node, end);
                if (piece.kind != PieceKind::Zeros || piece.end <= end)
                    break;
                end = piece.end;
            }
            // A zero run may be far longer than kCopyPiece, since no buffer has to hold it. It is
            // cut only at the file size.
            return std::min(end, node.size) - offset;
        }
        // Joins neighbouring data pieces into one read, up to the limit or the next hole. With
        // pieces of 1 MiB from offset 0, two data pieces give a run of 2 MiB, while data followed
        // by a hole gives 1 MiB. A piece that ends at or before offset yields the full limit, so
        // the run is never 0 and copyFile cannot loop in place.
        std::uint64_t end = piece.end > offset ? piece.end : offset + limit;
        while (end < offset + limit) {
            piece = source_.pieceAt(node, end);
            if (piece.kind == PieceKind::Zeros || piece.end <= end)
                break;
            end = piece.end;
        }
        return std::min(end - offset, limit);
    }

    // Reads a piece that failed again in smaller parts; what still cannot be
    // read becomes zeros and is added to the damage map.
    void salvage(const CopyNode &node, std::uint64_t offset, std::uint8_t *out, std::uint32_t n, CopiedFile &record) {
        source_.quiet(true);
        constexpr std::uint32_t kPart = 65536;
        // The clamp turns a reported size of 0 into 512, without which the inner loop would not
        // advance, and keeps a sector no larger than one part.
        const std::uint32_t sector = std::clamp<std::uint32_t>(source_.sectorSize(), 512, 65536);
        // Tries 64 KiB parts first and goes down to sectors only in parts that fail. One bad
        // 512-byte sector in a 2 MiB piece costs 32 part reads and 128 sector reads, and loses 512
        // bytes.
        for (std::uint32_t at = 0; at < n; at += kPart) {
            const std::uint32_t part = std::min(kPart, n - at);
            if (source_.read(node, offset + at, out + at, part))
                continue;
            for (std::uint32_t s = 0; s < part; s += sector) {
                const std::uint32_t k = std::min(sector, part - s);
                if (source_.read(node, offset + at + s, out + at + s, k))
                    continue;
                // A failed read may have left some bytes behind, and the buffer also held earlier
                // pieces, so the sector is cleared explicitly.
                std::memset(out + at + s, 0, k);
                const std::uint64_t start = offset + at + s;
                auto &ranges = record.damaged;
                // Joins a sector to the range before it when they touch: bad sectors at 1024 and
                // 1536 become [1024, 2048). The record lasts for the whole file, so ranges also
                // join across pieces.
                if (!ranges.empty() && ranges.back().second == start)
                    ranges.back().second = start + k;
                else
                    ranges.emplace_back(start, start + k);
            }
        }
        source_.quiet(false);
    }

    // Writes a piece read, leaving its zero blocks out when the reader
    // cannot tell holes itself.
    bool writePiece(OutputFile &out, const std::uint8_t *buffer, std::uint32_t n) {
        if (!zerosAsHoles_)
            return out.write(buffer, n);
        // Groups neighbouring blocks of the same sort into one call. In 12288 bytes with data in
        // the first 4096 only, this writes 4096 bytes and skips 8192. The last block may be
        // shorter than kZeroBlock.
        std::uint32_t at = 0;
        while (at < n) {
            const std::uint32_t block = std::min(kZeroBlock, n - at);
            const bool zero = allZero(buffer + at, block);
            std::uint32_t end = at + block;
            while (end < n) {
                const std::uint32_t next = std::min(kZeroBlock, n - end);
                if (allZero(buffer + end, next) != zero)
                    break;
                end += next;
            }
            if (!(zero ? out.skip(end - at) : out.write(buffer + at, end - at)))
                return false;
            at = end;
        }
        return true;
    }

    void copyFile(const CopyNode &node, const std::filesystem::path &folder, const std::string &name,
                  const std::string &volumePath) {
        // Tested before the output file is created, so nothing is left in the destination for such
        // a node.
        if (!node.unreadable.empty()) {
            PostLog(log_, "error", fmt::format("Copy: {} not copied: {}", volumePath, node.unreadable), kLogError);
            ++result.errors;
            return;
        }
        if (options_.item)
            options_.item((folder / name).string());
        OutputFile out;
        if (!out.create(folder, name)) {
            PostLog(log_, "error", fmt::format("Copy: cannot create {}: {}", (folder / name).string(), out.errorText()),
                    kLogError);
            ++result.errors;
            return;
        }
        noteRenamed(name, out.path());
        CopiedFile record;
        record.volumePath = volumePath;
        record.size = node.size;
        record.modifyTime = node.modifyTime;
        record.changeTime = node.changeTime;
        // Hashing runs behind the copy: a buffer is filled again only once
        // its previous piece has been hashed.
        std::vector<std::uint64_t> tickets(buffers_.size(), 0);
        std::size_t k = 0;
        // One hasher serves all files, so each early exit has to end its stream; otherwise these
        // bytes would run into the next file's digests. The digests themselves are dropped.
        auto abandon = [&] {
            if (hasher_)
                hasher_->finish();
        };
        std::uint64_t offset = 0;
        while (offset < node.size) {
            // Looked at once per run, so a cancel waits for the read, write or salvage in
            // progress.
            if (cancel_ && cancel_->load()) {
                abandon();
                out.discard();
                result.canceled = true;
                PostLog(log_, "warning",
                        fmt::format("Copy: {} canceled; the unfinished file was removed", out.path().string()),
                        kLogWarning);
                return;
            }
            bool zeros = false;
            const std::uint64_t run = nextRun(node, offset, zeros);
            if (zeros) {
                if (!out.skip(run)) {
                    failWrite(out, node, offset);
                    abandon();
                    return;
                }
                // Digests cover the file's full contents, holes included, so a sparse and a dense
                // copy give the same values.
                if (hasher_)
                    hasher_->addZeros(run);
                offset += run;
                done_ += run;
                report();
                continue;
            }
            // The cast loses nothing: a run that is not zeros is at most kCopyPiece, which is also
            // the buffer's size.
            const auto n = static_cast<std::uint32_t>(run);
            std::uint8_t *buffer = buffers_[k].data();
            // With six buffers, the seventh piece read goes into the first one again and has to
            // wait for the first piece's digest. Skipped runs use no buffer.
            if (hasher_)
                hasher_->wait(tickets[k]);
            if (!source_.read(node, offset, buffer, n)) {
                if (options_.continueOnError) {
                    salvage(node, offset, buffer, n, record);
                } else {
                    abandon();
                    std::filesystem::path kept = out.keepAsPartial();
                    PostLog(log_, "error",
                            fmt::format("Copy: {} failed at offset {}; the bytes before it are kept as {}", node.name,
                                        offset, kept.string()),
                            kLogError);
                    ++result.errors;
                    // Counts the bytes that will not be copied as done, so the progress still
                    // reaches the total at the end of the run.
                    done_ += node.size - offset;
                    report();
                    return;
                }
            }
            if (!writePiece(out, buffer, n)) {
                failWrite(out, node, offset);
                abandon();
                return;
            }
            if (hasher_) {
                // Queued only after the write has succeeded, and with salvaged zeros in place, so
                // the digest matches what was written. The buffer must not change until this
                // ticket has been waited for.
                tickets[k] = hasher_->add(buffer, n);
                k = (k + 1) % buffers_.size();
            }
            offset += n;
            done_ += n;
            report();
        }
        // The size is passed because a run skipped at the end writes nothing: a file of 8192 bytes
        // with an empty second half has had only 4096 written.
        if (!out.finish(node.size, node.modifyTime)) {
            abandon();
            PostLog(log_, "error", fmt::format("Copy: cannot finish {}: {}", out.path().string(), out.errorText()),
                    kLogError);
            ++result.errors;
            return;
        }
        if (hasher_)
            record.digests = hasher_->finish();
        ++result.files;
        result.bytes += node.size;
        PostLog(log_, kCopySource, fmt::format("Copied {} ({} bytes)", out.path().string(), node.size), kLogInfo);
        if (!record.damaged.empty()) {
            // A file with damage counts both as copied and as an error.
            ++result.errors;
            std::string ranges;
            // The log line names at most eight ranges and the number left over; the record keeps
            // them all.
            for (std::size_t i = 0; i < record.damaged.size() && i < 8; ++i)
                ranges += fmt::format("{}{}-{}", i ? ", " : "", record.damaged[i].first, record.damaged[i].second);
            if (record.damaged.size() > 8)
                ranges += fmt::format(" and {} more", record.damaged.size() - 8);
            PostLog(log_, "error",
                    fmt::format("Copy: {} has unreadable ranges written as zeros: {}", out.path().string(), ranges),
                    kLogError);
        }
        if (options_.hash || options_.continueOnError) {
            record.path = out.path();
            result.copied.push_back(std::move(record));
        }
    }

    void failWrite(OutputFile &out, const CopyNode &node, std::uint64_t offset) {
        // Fetched before discard, so that removing the file cannot replace the error that caused
        // it.
        std::string error = out.errorText();
        out.discard();
        PostLog(log_, "error", fmt::format("Copy: cannot write {}: {}", out.path().string(), error), kLogError);
        ++result.errors;
        done_ += node.size - offset;
        report();
    }

    void report() {
        if (progress_)
            progress_(done_, total_);
    }

    CopySource &source_;
    LogSink *log_;
    const CopyProgress &progress_;
    const std::atomic<bool> *cancel_;
    CopyOptions options_;
    // Leave out zero blocks found in the data read; set only for a sparse copy from a reader that
    // cannot tell holes.
    bool zerosAsHoles_;
    std::uint64_t total_ = 0;
    // Also counts skipped runs and the rest of failed files, so it can exceed result.bytes.
    std::uint64_t done_ = 0;
    std::set<std::uint64_t> path_; // folders being copied, from the top down
    std::vector<std::vector<std::uint8_t>> buffers_;
    // Null unless hashing. Declared after buffers_ so that it is destroyed first, while the
    // buffers its queued pieces point to still exist.
    std::unique_ptr<StreamHasher> hasher_;
};

} // namespace

CopyOutResult copyTree(CopySource &source, const std::vector<CopyNode> &nodes,
                       const std::filesystem::path &destination, LogSink *log, const CopyProgress &progress,
                       const std::atomic<bool> *cancel, const CopyOptions &options) {
    std::error_code ec;
    // The destination must already exist. With the error code overload, a path that cannot be
    // examined counts as not a folder instead of throwing.
    if (!std::filesystem::is_directory(destination, ec)) {
        PostLog(log, "error", fmt::format("Copy: {} is not a folder", destination.string()), kLogError);
        CopyOutResult failed;
        failed.errors = 1;
        return failed;
    }
    TreeCopier copier(source, log, progress, cancel, options);
    for (const CopyNode &node : nodes)
        copier.addTotal(node, 0);
    // ordered works on its own copy of the list, so the caller's order is untouched.
    for (const CopyNode &node : TreeCopier::ordered(nodes))
        copier.copy(node, destination, node.path.empty() ? "/" + node.name : node.path, 0);
    CopyOutResult result = std::move(copier.result);
    // stopped ends the walk between files without marking the result, so a cancel that arrived
    // there is picked up here.
    if (!result.canceled && cancel && cancel->load())
        result.canceled = true;
    PostLog(log, kCopySource,
            fmt::format("{}: {} files, {} bytes, {} errors", result.canceled ? "Canceled" : "Finished", result.files,
                        result.bytes, result.errors),
            result.errors || result.canceled ? kLogWarning : kLogSuccess);
    return result;
}

// Turns "a/b" into "a_b" and ".." into "_..", so a name cannot add a path level or climb out of
// the folder.
std::string safeFileName(const std::string &name) {
    std::string safe;
    safe.reserve(name.size());
    // The unsigned type matters: with a signed char, bytes from 0x80 up would compare below 0x20,
    // and UTF-8 names would lose their letters.
    for (unsigned char c : name)
        safe.push_back(c == '/' || c < 0x20 || c == 0x7F ? '_' : static_cast<char>(c));
    if (safe.empty() || safe == "." || safe == "..")
        safe = "_" + safe;
    return safe;
}

} // namespace ks
