// keelstone mount: a VMFS volume or a guest file system as a read-only
// folder tree through FUSE.
#define FUSE_USE_VERSION 35
#include "cli/command.h"
#include "cli/mount.h"
#include "partitions/guest_files.h"
#include "storage/platform.h"
#include "vmfs/file_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <fuse3/fuse.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace ks::cli {

namespace {

// What the operations serve: a VMFS volume or a guest file system.
class MountTree {
public:
    virtual ~MountTree() = default;
    virtual int getattr(const char *path, struct stat *st) = 0;
    virtual int readdir(const char *path, void *buffer, fuse_fill_dir_t fill) = 0;
    // Sets fi->fh for read, lseek and release.
    virtual int open(const char *path, fuse_file_info *fi) = 0;
    virtual int read(const fuse_file_info *fi, char *buffer, std::uint32_t n, std::uint64_t offset) = 0;
    virtual off_t lseek(const fuse_file_info *fi, std::uint64_t offset, bool data) = 0;
    virtual void release(fuse_file_info *) {}
    // The answer to a read as buffers FUSE sends on (and frees): by default
    // one buffer of bytes read.
    virtual int readBuf(const fuse_file_info *fi, std::uint32_t n, std::uint64_t offset, fuse_bufvec **out) {
        fuse_bufvec *v = newBuffers(1);
        if (!v)
            return -ENOMEM;
        int got = 0;
        if (n > 0) {
            v->buf[0].mem = std::malloc(n);
            got = v->buf[0].mem ? read(fi, static_cast<char *>(v->buf[0].mem), n, offset) : -ENOMEM;
        }
        if (got < 0) {
            freeBuffers(v);
            return got;
        }
        v->buf[0].size = static_cast<size_t>(got);
        *out = v;
        return 0;
    }

protected:
    static fuse_bufvec *newBuffers(std::size_t count) {
        auto *v = static_cast<fuse_bufvec *>(std::calloc(1, sizeof(fuse_bufvec) + (count - 1) * sizeof(fuse_buf)));
        if (v)
            v->count = count;
        return v;
    }
    // As FUSE frees a vector it was handed: memory buffers and the vector.
    static void freeBuffers(fuse_bufvec *v) {
        for (std::size_t i = 0; i < v->count; ++i)
            if (!(v->buf[i].flags & FUSE_BUF_IS_FD))
                std::free(v->buf[i].mem);
        std::free(v);
    }
};

// The largest read the kernel asks for. libfuse splices an answer through a
// pipe of its own, which a process without CAP_SYS_RESOURCE can grow to
// pipe-max-size (1 MiB by default) only; an answer that does not fit with a
// page per buffer to spare is copied through memory instead.
constexpr unsigned kMostRead = 512u << 10;
// Read-ahead of the mount: a window of a few requests, so that several are
// served at once while the reader copies out the last, and small enough for
// the fresh pages to be still in the processor's cache when it does.
constexpr unsigned kReadAheadKiB = 2048;

struct Served {
    std::unique_ptr<MountTree> tree;
    std::string mountPoint; // absolute, no links
    std::once_flag readAhead;
};

Served &served() { return *static_cast<Served *>(fuse_get_context()->private_data); }
MountTree &treeOf() { return *served().tree; }

// Permission bits as the volume keeps them, never writable, always readable.
void fillCommon(struct stat *st, bool folder, std::uint32_t mode) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_nlink = folder ? 2 : 1;
    const mode_t bits = (mode & 07555) | 0444;
    st->st_mode = folder ? (S_IFDIR | bits | 0111) : (S_IFREG | bits);
}

class VolumeTree : public MountTree {
public:
    VolumeTree(VmfsVolume &volume, const DeviceHandle &handle) : files_(volume, handle) {}

    int getattr(const char *path, struct stat *st) override {
        auto node = files_.lookup(path);
        if (!node)
            return -ENOENT;
        fillStat(*node, st);
        return 0;
    }
    int readdir(const char *path, void *buffer, fuse_fill_dir_t fill) override {
        auto node = files_.lookup(path);
        if (!node)
            return -ENOENT;
        if (!node->folder)
            return -ENOTDIR;
        for (const auto &[name, entry] : files_.list(*node)) {
            struct stat st;
            fillStat({entry, entry->kind == kKindDirectory}, &st);
            if (fill(buffer, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
                break;
        }
        return 0;
    }
    int open(const char *path, fuse_file_info *fi) override {
        auto node = files_.lookup(path);
        if (!node)
            return -ENOENT;
        if (node->folder)
            return -EISDIR;
        fi->fh = reinterpret_cast<std::uintptr_t>(node->entry);
        return 0;
    }
    int read(const fuse_file_info *fi, char *buffer, std::uint32_t n, std::uint64_t offset) override {
        std::int64_t got = files_.read(*entryOf(fi), offset, reinterpret_cast<std::uint8_t *>(buffer), n);
        return got < 0 ? -EIO : static_cast<int>(got);
    }
    // Runs of the file that lie as they are in the image or disk go to FUSE
    // as ranges of that file, which the kernel moves without a copy through
    // this process; zeros and bytes the engine must decode go as memory.
    int readBuf(const fuse_file_info *fi, std::uint32_t n, std::uint64_t offset, fuse_bufvec **out) override {
        const VmfsFileEntry &e = *entryOf(fi);
        const std::vector<VolumeFiles::Run> runs = files_.runs(e, offset, n);
        const bool direct = std::any_of(runs.begin(), runs.end(),
                                        [](const auto &r) { return r.kind == ExtentKind::Volume; });
        // Many small runs: one buffer read the usual way.
        if (!direct || runs.size() > kMostRuns)
            return MountTree::readBuf(fi, n, offset, out);
        fuse_bufvec *v = newBuffers(runs.size());
        if (!v)
            return -ENOMEM;
        std::uint64_t at = offset;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const VolumeFiles::Run &run = runs[i];
            fuse_buf &b = v->buf[i];
            b.size = run.length;
            if (run.kind == ExtentKind::Volume) {
                b.flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
                b.fd = files_.plainFile();
                b.pos = run.filePosition;
            } else {
                b.mem = run.kind == ExtentKind::Zeros ? std::calloc(1, run.length) : std::malloc(run.length);
                const bool ok = b.mem && (run.kind == ExtentKind::Zeros ||
                                          files_.read(e, at, static_cast<std::uint8_t *>(b.mem), run.length) ==
                                              static_cast<std::int64_t>(run.length));
                if (!ok) {
                    const int error = b.mem ? -EIO : -ENOMEM; // b lives in v
                    freeBuffers(v);
                    return error;
                }
            }
            at += run.length;
        }
        *out = v;
        return 0;
    }
    off_t lseek(const fuse_file_info *fi, std::uint64_t offset, bool data) override {
        const VmfsFileEntry &e = *entryOf(fi);
        if (offset >= e.size)
            return -ENXIO;
        auto at = files_.seek(e, offset, data);
        return at ? static_cast<off_t>(*at) : -ENXIO;
    }

private:
    static constexpr std::size_t kMostRuns = 8;
    static const VmfsFileEntry *entryOf(const fuse_file_info *fi) {
        return reinterpret_cast<const VmfsFileEntry *>(static_cast<std::uintptr_t>(fi->fh));
    }
    void fillStat(const VolumeFiles::Node &node, struct stat *st) {
        const VmfsFileEntry *e = node.entry;
        fillCommon(st, node.folder, e ? e->mode : 0555);
        if (!e)
            return;
        if (!node.folder) {
            st->st_size = static_cast<off_t>(std::min<std::uint64_t>(e->size, INT64_MAX));
            st->st_blocks = static_cast<blkcnt_t>((files_.allocated(*e) + 511) / 512);
        }
        st->st_blksize = 1 << 20;
        st->st_mtim.tv_sec = e->modifyTime;
        st->st_ctim.tv_sec = e->changeTime;
        st->st_atim.tv_sec = e->modifyTime;
    }

    VolumeFiles files_;
};

// A guest file system: its own paths, deleted names where no live one has
// the same spelling, NTFS named streams as "file:stream".
class GuestTree : public MountTree {
public:
    explicit GuestTree(GuestFileSystem &fs) : files_(fs) {}

    int getattr(const char *path, struct stat *st) override {
        auto e = files_.lookup(path);
        if (!e)
            return -ENOENT;
        fillStat(*e, st);
        return 0;
    }
    int readdir(const char *path, void *buffer, fuse_fill_dir_t fill) override {
        auto e = files_.lookup(path);
        if (!e)
            return -ENOENT;
        if (!e->folder)
            return -ENOTDIR;
        for (const auto &[name, entry] : files_.list(*e)) {
            struct stat st;
            fillStat(entry, &st);
            if (fill(buffer, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
                break;
        }
        return 0;
    }
    int open(const char *path, fuse_file_info *fi) override {
        auto e = files_.lookup(path);
        if (!e)
            return -ENOENT;
        if (e->folder)
            return -EISDIR;
        // Its size and blocks went with its metadata: not an empty file.
        if (!e->metaError.empty())
            return -EIO;
        fi->fh = reinterpret_cast<std::uintptr_t>(new GuestEntry(std::move(*e)));
        return 0;
    }
    int read(const fuse_file_info *fi, char *buffer, std::uint32_t n, std::uint64_t offset) override {
        std::int64_t got = files_.read(*entryOf(fi), offset, reinterpret_cast<std::uint8_t *>(buffer), n);
        return got < 0 ? -EIO : static_cast<int>(got);
    }
    // The guest reader cannot tell holes: all of a file is data.
    off_t lseek(const fuse_file_info *fi, std::uint64_t offset, bool data) override {
        const std::uint64_t size = entryOf(fi)->size;
        if (offset >= size)
            return -ENXIO;
        return static_cast<off_t>(data ? offset : size);
    }
    void release(fuse_file_info *fi) override { delete entryOf(fi); }

private:
    static GuestEntry *entryOf(const fuse_file_info *fi) {
        return reinterpret_cast<GuestEntry *>(static_cast<std::uintptr_t>(fi->fh));
    }
    static void fillStat(const GuestEntry &e, struct stat *st) {
        fillCommon(st, e.folder, e.mode);
        if (!e.folder) {
            st->st_size = static_cast<off_t>(std::min<std::uint64_t>(e.size, INT64_MAX));
            st->st_blocks = static_cast<blkcnt_t>((e.size + 511) / 512);
        }
        st->st_blksize = 1 << 20;
        st->st_mtim.tv_sec = static_cast<time_t>(e.modifyTime);
        st->st_ctim.tv_sec = static_cast<time_t>(e.changeTime);
        st->st_atim.tv_sec = static_cast<time_t>(e.accessTime);
    }

    GuestFiles files_;
};

int opGetattr(const char *path, struct stat *st, fuse_file_info *) { return treeOf().getattr(path, st); }

int opReaddir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags) {
    struct stat st;
    if (int r = treeOf().getattr(path, &st); r != 0)
        return r;
    if (!S_ISDIR(st.st_mode))
        return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return treeOf().readdir(path, buffer, fill);
}

int opOpen(const char *path, fuse_file_info *fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & (O_TRUNC | O_CREAT)))
        return -EROFS;
    const int r = treeOf().open(path, fi);
    if (r == 0)
        fi->keep_cache = 1;
    // The kernel sets the read-ahead from its answer to init, so it is
    // raised here, before the first file's reads; a file takes the window
    // its open finds.
    Served &s = served();
    std::call_once(s.readAhead, [&s] { os::raiseFuseReadAhead(s.mountPoint, kReadAheadKiB); });
    return r;
}

int opReadBuf(const char *, fuse_bufvec **out, size_t size, off_t offset, fuse_file_info *fi) {
    if (offset < 0)
        return -EINVAL;
    auto n = static_cast<std::uint32_t>(std::min<size_t>(size, 1u << 30));
    return treeOf().readBuf(fi, n, static_cast<std::uint64_t>(offset), out);
}

off_t opLseek(const char *, off_t offset, int whence, fuse_file_info *fi) {
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return -EINVAL;
    if (offset < 0)
        return -ENXIO;
    return treeOf().lseek(fi, static_cast<std::uint64_t>(offset), whence == SEEK_DATA);
}

int opRelease(const char *, fuse_file_info *fi) {
    treeOf().release(fi);
    return 0;
}

int opStatfs(const char *, struct statvfs *st) {
    std::memset(st, 0, sizeof *st);
    st->f_bsize = 1 << 20;
    st->f_frsize = 512;
    st->f_namemax = 255 * 4; // escaped names grow up to four times
    st->f_flag = ST_RDONLY;
    return 0;
}

// Large reads and read-ahead: a whole file is mostly read front to back.
void *opInit(fuse_conn_info *conn, fuse_config *config) {
    conn->max_readahead = kReadAheadKiB << 10;
    conn->max_read = kMostRead;
    // File ranges in an answer are spliced, not copied through this process.
    if (conn->capable & FUSE_CAP_SPLICE_WRITE)
        conn->want |= FUSE_CAP_SPLICE_WRITE;
    config->kernel_cache = 1; // the volume never changes under the mount
    config->entry_timeout = config->attr_timeout = 3600;
    return fuse_get_context()->private_data;
}

int refuseWrite() { return -EROFS; }

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = opInit;
    ops.getattr = opGetattr;
    ops.readdir = opReaddir;
    ops.open = opOpen;
    ops.read_buf = opReadBuf;
    ops.lseek = opLseek;
    ops.release = opRelease;
    ops.statfs = opStatfs;
    ops.mknod = [](const char *, mode_t, dev_t) { return refuseWrite(); };
    ops.mkdir = [](const char *, mode_t) { return refuseWrite(); };
    ops.unlink = [](const char *) { return refuseWrite(); };
    ops.rmdir = [](const char *) { return refuseWrite(); };
    ops.symlink = [](const char *, const char *) { return refuseWrite(); };
    ops.rename = [](const char *, const char *, unsigned int) { return refuseWrite(); };
    ops.link = [](const char *, const char *) { return refuseWrite(); };
    ops.chmod = [](const char *, mode_t, fuse_file_info *) { return refuseWrite(); };
    ops.chown = [](const char *, uid_t, gid_t, fuse_file_info *) { return refuseWrite(); };
    ops.truncate = [](const char *, off_t, fuse_file_info *) { return refuseWrite(); };
    ops.write = [](const char *, const char *, size_t, off_t, fuse_file_info *) { return refuseWrite(); };
    ops.create = [](const char *, mode_t, fuse_file_info *) { return refuseWrite(); };
    ops.setxattr = [](const char *, const char *, const char *, size_t, int) { return refuseWrite(); };
    ops.removexattr = [](const char *, const char *) { return refuseWrite(); };
    ops.utimens = [](const char *, const timespec *, fuse_file_info *) { return refuseWrite(); };
    ops.fallocate = [](const char *, int, off_t, off_t, fuse_file_info *) { return refuseWrite(); };
    return ops;
}

struct MountOptions {
    std::string source;
    std::string mountpoint;
    bool scanDeleted = false;
    unsigned threads = 8;
};

struct FuseArgs {
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    ~FuseArgs() { fuse_opt_free_args(&args); }
};

const CommandRegistration mount(46, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand(
        "mount", "Mount a VMFS volume or a guest file system read-only on an empty folder (until Ctrl-C or "
                 "fusermount3 -u)");
    auto o = std::make_shared<MountOptions>();
    cmd->add_option("SOURCE", o->source, "Image or disk, optionally @Partition")->required();
    cmd->add_option("MOUNTPOINT", o->mountpoint, "An empty folder")->required();
    cmd->add_flag("--scan-deleted", o->scanDeleted, "Scan for deleted files first (/Extra Found Files)");
    cmd->add_option("--threads", o->threads, "Most threads serving reads at once")->check(CLI::Range(1, 64));
    cmd->callback([&context, o] {
        Mounted m;
        if (!mountSource(context, o->source, m, o->scanDeleted))
            return;
        OpenDevice open(*m.device);
        if (!open.ok()) {
            context.fail(fmt::format("{}: cannot open for reading", m.device->displayName));
            return;
        }
        Served serving;
        if (m.guest)
            serving.tree = std::make_unique<GuestTree>(*m.guest);
        else
            serving.tree = std::make_unique<VolumeTree>(m.volume, open.handle());
        std::error_code ec;
        serving.mountPoint = std::filesystem::canonical(o->mountpoint, ec).string();
        FuseArgs args;
        const std::string options =
            fmt::format("ro,default_permissions,fsname=keelstone,subtype=keelstone,max_read={}", kMostRead);
        for (const char *arg : {"keelstone", "-o", options.c_str()})
            fuse_opt_add_arg(&args.args, arg);
        const fuse_operations ops = operations();
        fuse *f = fuse_new(&args.args, &ops, sizeof ops, &serving);
        if (!f) {
            context.fail("cannot start the file-system server (is /dev/fuse there?)");
            return;
        }
        if (fuse_mount(f, o->mountpoint.c_str()) != 0) {
            fuse_destroy(f);
            context.fail(fmt::format("{}: cannot mount there (an existing empty folder, and fusermount3 installed?)",
                                     o->mountpoint));
            return;
        }
        fuse_session *session = fuse_get_session(f);
        fuse_set_signal_handlers(session);
        PostLog(&context.log, "mount",
                fmt::format("{} mounted read-only at {}; unmount with fusermount3 -u {} or Ctrl-C", o->source,
                            o->mountpoint, o->mountpoint),
                kLogInfo);
        fuse_loop_config config{};
        config.clone_fd = 0;
        config.max_idle_threads = o->threads;
        const int loop = fuse_loop_mt(f, &config);
        fuse_remove_signal_handlers(session);
        fuse_unmount(f);
        fuse_destroy(f);
        if (loop != 0 && loop != SIGINT && loop != SIGTERM && loop != SIGHUP) {
            context.fail(fmt::format("the mount at {} ended with an error ({})", o->mountpoint, loop));
            return;
        }
        PostLog(&context.log, "mount", fmt::format("{} unmounted", o->mountpoint), kLogInfo);
    });
});

} // namespace

} // namespace ks::cli
