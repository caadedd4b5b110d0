#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>   // renameat2, RENAME_NOREPLACE (glibc 2.28+)
#include <sys/stat.h>
#include <unistd.h>

namespace papyrid {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
private:
    int fd_;
};

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + '/' + name;
}

struct DirEntry {
    std::string name;
    unsigned char type;  // d_type; DT_UNKNOWN on some file systems
};

// Reads all entries of the folder open as dirFd (the descriptor stays open).
// A folder that cannot be read simply has no entries.
void listFolder(int dirFd, std::vector<DirEntry>& out)
{
    const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0)
        return;
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
        ::close(dup);
        return;
    }
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        out.push_back({std::string(name), e->d_type});
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

using DirId = std::pair<dev_t, ino_t>;

class Walker {
public:
    Walker(const std::atomic<bool>& stop, const WalkOptions& options, const RowSink& sink)
        : stop_(stop), options_(options), sink_(sink) {}

    void walk(int dirFd, const std::string& path)
    {
        struct stat st;
        if (::fstat(dirFd, &st) != 0)
            return;
        // A folder already on the current path (a bind mount of an ancestor)
        // would make the walk endless.
        const DirId id{st.st_dev, st.st_ino};
        if (!onPath_.insert(id).second)
            return;

        std::vector<DirEntry> entries;
        listFolder(dirFd, entries);
        for (const DirEntry& e : entries) {
            // The flag stays set, so each level ends before its next entry.
            if (stop_.load(std::memory_order_relaxed))
                break;
            const std::string childPath = joinPath(path, e.name);
            if (isFolder(dirFd, e)) {
                // O_NOFOLLOW: a link swapped in after the listing is not entered.
                Fd child(::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (child.valid())
                    walk(child.get(), childPath);
                continue;
            }
            sink_(examineEntry(dirFd, e.name, childPath, options_));
        }
        onPath_.erase(id);
    }

private:
    static bool isFolder(int dirFd, const DirEntry& e)
    {
        if (e.type != DT_UNKNOWN)
            return e.type == DT_DIR;
        struct stat st;
        return ::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }

    const std::atomic<bool>& stop_;
    const WalkOptions& options_;
    const RowSink& sink_;
    std::set<DirId> onPath_;
};

}  // namespace

int renameNoReplace(int dirFd, const std::string& from, const std::string& to)
{
    if (from == to) {
        // Nothing to move; it still has to be a file that exists.
        struct stat st;
        return ::fstatat(dirFd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return err;
    // The file system does not know RENAME_NOREPLACE: a hard link also
    // refuses an existing target. Without links the rename is not done.
    if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0)
        return errno;
    if (::unlinkat(dirFd, from.c_str(), 0) != 0) {
        const int unlinkErr = errno;
        ::unlinkat(dirFd, to.c_str(), 0);
        return unlinkErr;
    }
    return 0;
}

Row examineEntry(int dirFd, const std::string& name, const std::string& path, const WalkOptions& options)
{
    Row row;
    row.path = path;

    // Look before opening: a FIFO would block the open or read, a device
    // may be huge or react to being opened, a link may lead out of the folder.
    struct stat before;
    if (::fstatat(dirFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        row.outcome = Outcome::OpenFailed;
        return row;
    }
    if (!S_ISREG(before.st_mode)) {
        row.outcome = Outcome::NotRegular;
        return row;
    }
    {
        Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.valid()) {
            row.outcome = Outcome::OpenFailed;
            return row;
        }
        struct stat opened;
        if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            row.outcome = Outcome::NotRegular;
            return row;
        }
        row.kind = recogniseFd(fd.get());
    }
    if (row.kind == DocKind::None) {
        row.outcome = Outcome::NotRecognised;
        return row;
    }

    const std::string newName = renamedFileName(name, extensionFor(row.kind));
    const std::string folder = path.substr(0, path.size() - name.size());
    row.newPath = folder + newName;

    if (options.dryRun) {
        struct stat target;
        const bool taken = newName != name
                           && ::fstatat(dirFd, newName.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
        row.outcome = taken ? Outcome::TargetExists : Outcome::WouldRename;
        return row;
    }
    const int err = renameNoReplace(dirFd, name, newName);
    row.outcome = err == 0 ? Outcome::Renamed : err == EEXIST ? Outcome::TargetExists : Outcome::RenameFailed;
    return row;
}

bool walkFolder(const std::string& folder, const std::atomic<bool>& stop, const WalkOptions& options,
                const RowSink& sink)
{
    // The chosen folder may itself be a link; everything below it is not followed.
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return false;
    Walker(stop, options, sink).walk(root.get(), folder);
    return true;
}

}  // namespace papyrid
