/*
 * Lets the general tree copier work on a guest file system. Entries become CopyNodes that carry
 * the original GuestEntry in item; copyTree passes these nodes back to GuestSource, which unpacks
 * the entry to list a folder or read a file. Both public overloads end in the same call, the one
 * for bare entries by wrapping them with empty paths.
 */
#include "jobs/guest_copy.h"

#include <algorithm>
#include <limits>

namespace ks {

namespace {

std::uint32_t clampTime(std::int64_t t) {
    // Times before 1970 become 0 and those beyond 32 bits stop at 0xFFFFFFFF; a plain cast would
    // wrap them into unrelated dates.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(t, 0, std::numeric_limits<std::uint32_t>::max()));
}

CopyNode nodeOf(const GuestEntry &e) {
    CopyNode n;
    n.name = e.name;
    n.folder = e.folder;
    n.deleted = e.deleted;
    n.size = e.folder ? 0 : e.size;
    n.modifyTime = clampTime(e.modifyTime);
    n.changeTime = clampTime(e.changeTime);
    n.identity = e.inode;
    n.unreadable = e.metaError;
    // children() and read() cast item back to GuestEntry, so another type stored here would make
    // std::any_cast throw.
    n.item = e;
    return n;
}

// Drops the reader's per-read error lines while a failed piece is read again.
class QuietSink : public LogSink {
public:
    void post(const LogRecord &) override {}
};

class GuestSource : public CopySource {
public:
    explicit GuestSource(GuestFileSystem &fs) : fs_(fs) {}

    std::optional<CopyChildren> children(const CopyNode &folder) override {
        auto listing = fs_.list(std::any_cast<const GuestEntry &>(folder.item));
        // A folder that cannot be listed returns nothing, which the caller can tell apart from an
        // empty folder; an incomplete listing comes back with partial set.
        if (!listing)
            return std::nullopt;
        CopyChildren kids;
        kids.partial = listing->partial;
        kids.nodes.reserve(listing->entries.size());
        for (const GuestEntry &e : listing->entries)
            kids.nodes.push_back(nodeOf(e));
        return kids;
    }

    bool read(const CopyNode &file, std::uint64_t offset, std::uint8_t *out, std::uint32_t n) override {
        const auto &entry = std::any_cast<const GuestEntry &>(file.item);
        std::uint32_t done = 0;
        while (done < n) {
            // The reader may deliver less than asked, so the loop resumes behind the bytes already
            // received. An end of data before n bytes counts as failure, and out may then be
            // partly filled.
            const std::int64_t got = fs_.read(entry, offset + done, out + done, n - done);
            if (got <= 0)
                return false;
            done += static_cast<std::uint32_t>(got);
        }
        return true;
    }

    bool zerosReadAreHoles() const override { return true; }

    void quiet(bool on) override {
        // Calls must come in pairs, on before off: kept_ has room for one sink, and a second
        // quiet(true) would overwrite it. The pair must also close while this object lives, since
        // the file system holds a pointer to quiet_.
        if (on)
            kept_ = fs_.setLog(&quiet_);
        else
            fs_.setLog(kept_);
    }

private:
    GuestFileSystem &fs_;
    QuietSink quiet_;
    LogSink *kept_ = nullptr;
};

} // namespace

CopyOutResult copyGuestOut(GuestFileSystem &fs, const std::vector<GuestCopyItem> &items,
                           const std::filesystem::path &destination, const CopyProgress &progress,
                           const std::atomic<bool> *cancel, const CopyOptions &options) {
    std::vector<CopyNode> nodes;
    nodes.reserve(items.size());
    for (const GuestCopyItem &item : items) {
        nodes.push_back(nodeOf(item.entry));
        nodes.back().path = item.path;
    }
    // Fetched before the copy starts, so the copier's own log pointer is unaffected when quiet()
    // swaps the sink inside the file system.
    LogSink *log = fs.log();
    GuestSource source(fs);
    return copyTree(source, nodes, destination, log, progress, cancel, options);
}

CopyOutResult copyGuestOut(GuestFileSystem &fs, const std::vector<GuestEntry> &entries,
                           const std::filesystem::path &destination, const CopyProgress &progress,
                           const std::atomic<bool> *cancel, const CopyOptions &options) {
    std::vector<GuestCopyItem> items;
    items.reserve(entries.size());
    for (const GuestEntry &e : entries)
        items.push_back({e, {}});
    return copyGuestOut(fs, items, destination, progress, cancel, options);
}

} // namespace ks
