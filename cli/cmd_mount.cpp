// keelstone mount: a VMFS volume as a read-only folder tree through FUSE.
#define FUSE_USE_VERSION 35
#include "cli/command.h"
#include "cli/mount.h"
#include "vmfs/file_tree.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <fuse3/fuse.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace ks::cli {

namespace {

VolumeFiles &filesOf() { return *static_cast<VolumeFiles *>(fuse_get_context()->private_data); }

const VmfsFileEntry *entryOf(const fuse_file_info *fi) {
    return reinterpret_cast<const VmfsFileEntry *>(static_cast<std::uintptr_t>(fi->fh));
}

void fillStat(VolumeFiles &files, const VolumeFiles::Node &node, struct stat *st) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_nlink = node.folder ? 2 : 1;
    const VmfsFileEntry *e = node.entry;
    // Permission bits as the volume keeps them, never writable, always readable.
    const mode_t bits = e ? ((e->mode & 07555) | 0444) : 0555;
    st->st_mode = node.folder ? (S_IFDIR | bits | 0111) : (S_IFREG | bits);
    if (!e)
        return;
    if (!node.folder) {
        st->st_size = static_cast<off_t>(std::min<std::uint64_t>(e->size, INT64_MAX));
        st->st_blocks = static_cast<blkcnt_t>((files.allocated(*e) + 511) / 512);
    }
    st->st_blksize = 1 << 20;
    st->st_mtim.tv_sec = e->modifyTime;
    st->st_ctim.tv_sec = e->changeTime;
    st->st_atim.tv_sec = e->modifyTime;
}

int opGetattr(const char *path, struct stat *st, fuse_file_info *) {
    auto node = filesOf().lookup(path);
    if (!node)
        return -ENOENT;
    fillStat(filesOf(), *node, st);
    return 0;
}

int opReaddir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags) {
    VolumeFiles &files = filesOf();
    auto node = files.lookup(path);
    if (!node)
        return -ENOENT;
    if (!node->folder)
        return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto &[name, entry] : files.list(*node)) {
        struct stat st;
        fillStat(files, {entry, entry->kind == kKindDirectory}, &st);
        if (fill(buffer, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    return 0;
}

int opOpen(const char *path, fuse_file_info *fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & (O_TRUNC | O_CREAT)))
        return -EROFS;
    auto node = filesOf().lookup(path);
    if (!node)
        return -ENOENT;
    if (node->folder)
        return -EISDIR;
    fi->fh = reinterpret_cast<std::uintptr_t>(node->entry);
    fi->keep_cache = 1;
    return 0;
}

int opRead(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *fi) {
    if (offset < 0)
        return -EINVAL;
    auto n = static_cast<std::uint32_t>(std::min<size_t>(size, 1u << 30));
    std::int64_t got = filesOf().read(*entryOf(fi), static_cast<std::uint64_t>(offset),
                                      reinterpret_cast<std::uint8_t *>(buffer), n);
    return got < 0 ? -EIO : static_cast<int>(got);
}

off_t opLseek(const char *, off_t offset, int whence, fuse_file_info *fi) {
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return -EINVAL;
    if (offset < 0)
        return -ENXIO;
    const VmfsFileEntry &e = *entryOf(fi);
    if (static_cast<std::uint64_t>(offset) >= e.size)
        return -ENXIO;
    auto at = filesOf().seek(e, static_cast<std::uint64_t>(offset), whence == SEEK_DATA);
    return at ? static_cast<off_t>(*at) : -ENXIO;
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
    conn->max_readahead = 1u << 20;
    conn->max_read = 1u << 20;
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
    ops.read = opRead;
    ops.lseek = opLseek;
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
        "mount", "Mount a VMFS volume read-only on an empty folder (until Ctrl-C or fusermount3 -u)");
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
        VolumeFiles files(m.volume, open.handle());
        FuseArgs args;
        for (const char *arg : {"keelstone", "-o", "ro,default_permissions,fsname=keelstone,subtype=keelstone,max_read=1048576"})
            fuse_opt_add_arg(&args.args, arg);
        const fuse_operations ops = operations();
        fuse *f = fuse_new(&args.args, &ops, sizeof ops, &files);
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
