#include "cli/guest.h"

#include "base/format.h"
#include "cli/output.h"
#include "jobs/guest_tree.h"

#include <cstdio>
#include <fmt/format.h>
#include <set>

namespace ks::cli {

namespace {

// Guest folders nest no deeper than this in a listing; a damaged folder that
// names an ancestor is listed once.
constexpr int kMaxListDepth = 256;

// "file", "deleted dir", "unreadable file" (its metadata was lost), ...
std::string kindText(const GuestEntry &e) {
    std::string kind = e.folder ? "dir" : e.stream ? "stream" : "file";
    if (!e.metaError.empty())
        kind = "unreadable " + kind;
    return e.deleted ? "deleted " + kind : kind;
}


std::string joinPath(const std::string &folder, const std::string &name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// "/a//b/" as "/a/b".
std::string normalPath(const std::string &path) {
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".")
            out += "/" + part;
        start = slash + 1;
    }
    return out.empty() ? "/" : out;
}

nlohmann::ordered_json entryJson(const GuestEntry &e, const std::string &path) {
    nlohmann::ordered_json j;
    j["path"] = path;
    j["name"] = e.name;
    j["kind"] = e.folder ? "dir" : e.stream ? "stream" : "file";
    j["deleted"] = e.deleted;
    j["unreadable"] = !e.metaError.empty();
    j["size"] = e.size;
    j["inode"] = e.inode;
    j["modifyTime"] = e.modifyTime;
    j["accessTime"] = e.accessTime;
    j["changeTime"] = e.changeTime;
    j["createTime"] = e.createTime;
    j["mode"] = e.mode;
    return j;
}

std::vector<std::string> row(const GuestEntry &e, const std::string &name) {
    return {kindText(e), e.metaError.empty() ? std::to_string(e.size) : "", guestTimeText(e.modifyTime), name};
}

// A folder that cannot be read, or only in part, fails the command (the
// reader logged why); the rest of the listing goes on.
void listFolder(Context &context, GuestFileSystem &fs, const GuestEntry &folder, const std::string &path,
                bool recursive, bool json, nlohmann::ordered_json &out, int depth, std::set<std::uint64_t> &above) {
    auto listing = fs.list(folder);
    if (!listing || listing->partial)
        context.exitCode = kExitError;
    if (!listing)
        return;
    const std::vector<GuestEntry> &items = listing->entries;
    if (!json) {
        if (recursive)
            std::printf("%s%s:\n", depth == 0 ? "" : "\n", path.c_str());
        std::vector<std::vector<std::string>> rows;
        for (const GuestEntry &e : items)
            rows.push_back(row(e, e.name));
        std::fputs(renderTable({"Kind", "Size", "Modified", "Name"}, rows).c_str(), stdout);
    } else {
        for (const GuestEntry &e : items)
            out.push_back(entryJson(e, joinPath(path, e.name)));
    }
    if (!recursive || depth >= kMaxListDepth)
        return;
    above.insert(folder.inode);
    for (const GuestEntry &e : items)
        if (e.folder && !above.count(e.inode))
            listFolder(context, fs, e, joinPath(path, e.name), true, json, out, depth + 1, above);
    above.erase(folder.inode);
}

} // namespace

void guestLs(Context &context, GuestFileSystem &fs, const std::string &path, bool recursive, bool json) {
    const std::string base = normalPath(path);
    auto e = fs.find(base);
    if (!e) {
        context.fail(fmt::format("{}: no such path in the {} volume", path, fs.typeName()));
        return;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    if (!e->folder) {
        if (json)
            out.push_back(entryJson(*e, base));
        else
            std::fputs(renderTable({"Kind", "Size", "Modified", "Name"}, {row(*e, base)}).c_str(), stdout);
    } else {
        std::set<std::uint64_t> above;
        listFolder(context, fs, *e, base, recursive, json, out, 0, above);
    }
    if (json)
        printJson(out);
}

void guestCat(Context &context, GuestFileSystem &fs, const std::string &path) {
    auto e = fs.find(normalPath(path));
    if (!e || e->folder) {
        context.fail(fmt::format("{}: {}", path, e ? "is a folder" : "no such file in the volume"));
        return;
    }
    if (!e->metaError.empty()) {
        context.fail(fmt::format("{}: cannot be read: {}", path, e->metaError));
        return;
    }
    std::vector<std::uint8_t> buffer(kCopyPiece);
    for (std::uint64_t at = 0; at < e->size;) {
        const std::int64_t got = fs.read(*e, at, buffer.data(), buffer.size());
        if (got <= 0) {
            context.fail(fmt::format("{}: read failed at offset {}", path, at));
            return;
        }
        if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got), stdout) != static_cast<std::size_t>(got)) {
            context.fail("cannot write to standard output");
            return;
        }
        at += static_cast<std::uint64_t>(got);
    }
    std::fflush(stdout);
}

std::optional<std::vector<GuestCopyItem>> guestCopyItems(Context &context, GuestFileSystem &fs,
                                                         const std::vector<std::string> &paths, bool recursive) {
    std::vector<GuestCopyItem> items;
    for (const std::string &path : paths) {
        const std::string base = normalPath(path);
        auto e = fs.find(base);
        if (!e) {
            context.fail(fmt::format("{}: no such path in the {} volume", path, fs.typeName()));
            return std::nullopt;
        }
        if (e->folder && !recursive) {
            context.fail(fmt::format("{}: is a folder (use -r)", path));
            return std::nullopt;
        }
        // The root has no name of its own: its entries go into the destination.
        if (base == "/") {
            auto top = fs.list(*e);
            if (!top) {
                context.fail(fmt::format("{}: the root folder cannot be read", fs.displayName()));
                return std::nullopt;
            }
            // What was read is copied; the copy still fails.
            if (top->partial)
                context.exitCode = kExitError;
            for (const GuestEntry &t : top->entries)
                items.push_back({t, joinPath(base, t.name)});
        } else {
            items.push_back({*e, base});
        }
    }
    return items;
}

void guestStat(Context &context, GuestFileSystem &fs, const std::string &path, bool json) {
    const std::string base = normalPath(path);
    auto e = fs.find(base);
    if (!e) {
        context.fail(fmt::format("{}: no such entry in the {} volume", path, fs.typeName()));
        return;
    }
    nlohmann::ordered_json j = entryJson(*e, base);
    j["fileSystem"] = fs.typeName();
    if (json) {
        printJson(j);
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (auto it = j.begin(); it != j.end(); ++it)
        rows.push_back({it.key(), it->is_string() ? it->get<std::string>() : it->dump()});
    rows.push_back({"modified", guestTimeText(e->modifyTime)});
    rows.push_back({"accessed", guestTimeText(e->accessTime)});
    rows.push_back({"changed", guestTimeText(e->changeTime)});
    rows.push_back({"created", guestTimeText(e->createTime)});
    std::fputs(renderTable({"Field", "Value"}, rows).c_str(), stdout);
}

} // namespace ks::cli
