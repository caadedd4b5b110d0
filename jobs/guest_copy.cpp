#include "jobs/guest_copy.h"

#include <algorithm>
#include <limits>

namespace ks {

namespace {

CopyNode nodeOf(const GuestEntry &e) {
    CopyNode n;
    n.name = e.name;
    n.folder = e.folder;
    n.deleted = e.deleted;
    n.size = e.size;
    n.modifyTime = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(e.modifyTime, 0, std::numeric_limits<std::uint32_t>::max()));
    n.identity = e.inode;
    n.item = e;
    return n;
}

class GuestSource : public CopySource {
public:
    explicit GuestSource(GuestFileSystem &fs) : fs_(fs) {}

    std::optional<std::vector<CopyNode>> children(const CopyNode &folder) override {
        auto entries = fs_.list(std::any_cast<const GuestEntry &>(folder.item));
        if (!entries)
            return std::nullopt;
        std::vector<CopyNode> nodes;
        nodes.reserve(entries->size());
        for (const GuestEntry &e : *entries)
            nodes.push_back(nodeOf(e));
        return nodes;
    }

    bool read(const CopyNode &file, std::uint64_t offset, std::uint8_t *out, std::uint32_t n) override {
        const auto &entry = std::any_cast<const GuestEntry &>(file.item);
        std::uint32_t done = 0;
        while (done < n) {
            const std::int64_t got = fs_.read(entry, offset + done, out + done, n - done);
            if (got <= 0)
                return false;
            done += static_cast<std::uint32_t>(got);
        }
        return true;
    }

private:
    GuestFileSystem &fs_;
};

std::vector<CopyNode> nodesOf(const std::vector<GuestEntry> &entries) {
    std::vector<CopyNode> nodes;
    for (const GuestEntry &e : entries)
        nodes.push_back(nodeOf(e));
    return nodes;
}

} // namespace

CopyOutResult copyGuestOut(GuestFileSystem &fs, const std::vector<GuestEntry> &entries,
                           const std::filesystem::path &destination, const CopyProgress &progress,
                           const std::atomic<bool> *cancel) {
    GuestSource source(fs);
    return copyTree(source, nodesOf(entries), destination, fs.log(), progress, cancel);
}

} // namespace ks
