#include "partitions/guest_files.h"

#include "base/escape.h"

#include <algorithm>

namespace ks {

GuestFiles::GuestFiles(GuestFileSystem &fs) : fs_(fs) {}

const GuestFiles::Children &GuestFiles::childrenOf(const GuestEntry &folder) {
    auto found = children_.find(folder.inode);
    if (found != children_.end())
        return found->second;
    std::vector<GuestEntry> items = fs_.list(folder).value_or(GuestListing{}).entries;
    std::stable_partition(items.begin(), items.end(), [](const GuestEntry &e) { return !e.deleted; });
    Children list;
    auto &names = byName_[folder.inode];
    for (GuestEntry &e : items) {
        std::string name = escapeName(e.name);
        if (names.emplace(name, list.size()).second)
            list.emplace_back(std::move(name), std::move(e));
    }
    return children_.emplace(folder.inode, std::move(list)).first->second;
}

std::optional<GuestEntry> GuestFiles::lookup(std::string_view path) {
    std::lock_guard lock(mutex_);
    GuestEntry at = fs_.root();
    for (const std::string &part : splitGuestPath(path)) {
        if (!at.folder)
            return std::nullopt;
        const Children &kids = childrenOf(at);
        const auto &names = byName_[at.inode];
        auto match = names.find(part);
        if (match == names.end())
            return std::nullopt;
        at = kids[match->second].second;
    }
    return at;
}

GuestFiles::Children GuestFiles::list(const GuestEntry &folder) {
    std::lock_guard lock(mutex_);
    return childrenOf(folder);
}

std::int64_t GuestFiles::read(const GuestEntry &file, std::uint64_t offset, std::uint8_t *out, std::uint32_t n) {
    if (offset >= file.size || n == 0)
        return 0;
    n = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, file.size - offset));
    std::uint32_t done = 0;
    while (done < n) {
        const std::int64_t got = fs_.read(file, offset + done, out + done, n - done);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::uint32_t>(got);
    }
    return done;
}

} // namespace ks
