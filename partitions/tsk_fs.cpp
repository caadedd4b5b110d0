// The one file that talks to The Sleuth Kit: it owns the library's image,
// file-system and file handles and turns its error texts into log lines.
#include "partitions/tsk_fs.h"

#include "partitions/ext_check.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <utility>

namespace ks {

namespace {

constexpr const char *kGuestSource = "Guest";
// MFT records below this one are reserved for the file system.
constexpr std::uint64_t kFirstUserNtfsRecord = 24;

std::string libraryError() {
    const char *text = tsk_error_get();
    std::string message = text ? text : "unknown error";
    tsk_error_reset();
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

std::string fileSystemName(TSK_FS_TYPE_ENUM type) {
    switch (type) {
    case TSK_FS_TYPE_NTFS: return "NTFS";
    case TSK_FS_TYPE_FAT12: return "FAT12";
    case TSK_FS_TYPE_FAT16: return "FAT16";
    case TSK_FS_TYPE_FAT32: return "FAT32";
    case TSK_FS_TYPE_EXFAT: return "exFAT";
    case TSK_FS_TYPE_EXT2: return "ext2";
    case TSK_FS_TYPE_EXT3: return "ext3";
    case TSK_FS_TYPE_EXT4: return "ext4";
    case TSK_FS_TYPE_HFS: return "HFS+";
    case TSK_FS_TYPE_ISO9660: return "ISO 9660";
    default: {
        const char *name = tsk_fs_type_toname(type);
        return name ? name : "unknown";
    }
    }
}

bool isDotName(const char *name) {
    return name && (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0);
}

// An attribute's type as stored: the library keeps the volume's number in
// an enum, which may hold a value the enum does not name.
std::uint32_t attrTypeOf(const TSK_FS_ATTR *attr) {
    std::uint32_t type = 0;
    static_assert(sizeof attr->type == sizeof type);
    std::memcpy(&type, &attr->type, sizeof type);
    return type;
}

// The unnamed data attribute carries the file's bytes; only named ones are
// streams of their own.
bool isNamedStream(const TSK_FS_ATTR *attr) {
    return attr && attrTypeOf(attr) == TSK_FS_ATTR_TYPE_NTFS_DATA && attr->name && attr->name[0] != '\0' &&
           std::strcmp(attr->name, "$Data") != 0;
}

void fillTimes(const TSK_FS_META *meta, GuestEntry &e) {
    e.size = meta->size > 0 ? static_cast<std::uint64_t>(meta->size) : 0;
    e.modifyTime = meta->mtime;
    e.accessTime = meta->atime;
    e.changeTime = meta->ctime;
    e.createTime = meta->crtime;
    e.mode = static_cast<std::uint32_t>(meta->mode);
}

} // namespace

// The image the library reads: a TSK_IMG_INFO first, as its hook requires,
// then the reader it calls back.
struct ExternalImage {
    TSK_IMG_INFO info;
    GuestFileSystem::Impl *owner;
};

struct GuestFileSystem::Impl {
    Impl(Device &d, const Partition &p, LogSink *sink) : device(d), partition(p), log(sink), open(d) {}
    ~Impl() {
        if (cached)
            tsk_fs_file_close(cached);
        if (fs)
            tsk_fs_close(fs);
        if (img)
            tsk_img_close(img);
    }

    Device &device;
    Partition partition;
    LogSink *log;
    OpenDevice open;
    std::string name;
    std::mutex lock;
    TSK_IMG_INFO *img = nullptr;
    TSK_FS_INFO *fs = nullptr;
    TSK_FS_FILE *cached = nullptr; // the file read last, kept open for the next piece
    std::optional<ExtCheck> ext;   // set on ext2/3/4
    std::optional<std::string> orphanFault; // the inode tables' first fault, once scanned
    // Device reads that failed; the library does not always pass a failed
    // read on, so a file read during which one failed is failed here.
    std::uint64_t readErrors = 0;
    // The library fills its cache with reads of TSK_IMG_INFO_CACHE_LEN bytes
    // from the sector a wanted range starts in, and after a failed fill it
    // reads just that range. Only the second read tells whether bytes it
    // needs are lost, so a failed fill is neither logged nor counted; set
    // until the read that follows it.
    bool fillFailed = false;
    // Set while the library looks for the file system: every type it knows
    // is tried, and a failed read in another type's place is no news.
    bool probing = false;

    // Reads the partition's bytes for the library; -1 when nothing arrived.
    ssize_t readImage(TSK_OFF_T offset, char *out, std::size_t length) {
        if (offset < 0 || offset >= partition.sizeBytes)
            return -1;
        const std::int64_t rest = partition.sizeBytes - offset;
        const bool fill = !fillFailed && offset % 512 == 0 &&
                          static_cast<std::int64_t>(length) == std::min<std::int64_t>(TSK_IMG_INFO_CACHE_LEN, rest);
        fillFailed = false;
        length = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), rest));
        const std::size_t done = readSpan(static_cast<std::uint64_t>(offset), out, length);
        // Inside the partition every byte asked for is on the device: a
        // short read is a read error, and is told as one (the library would
        // take a short count for data).
        if (done < length) {
            if (fill) {
                fillFailed = true;
                clearReadFailure();
                return -1;
            }
            ++readErrors;
            if (probing)
                clearReadFailure();
            else
                PostLogNameOffset(log, "error", device.displayName,
                                  partition.startOffset + offset + static_cast<std::int64_t>(done), kLogError);
            return -1;
        }
        return static_cast<ssize_t>(done);
    }

    // Reads bytes lying inside the partition; the count that arrived.
    std::size_t readSpan(std::uint64_t offset, char *out, std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(length - done, 1u << 30));
            const std::uint32_t got = readDevice(open.handle(), out + done, piece,
                                                 partition.startOffset + static_cast<std::int64_t>(offset + done));
            done += got;
            if (got < piece)
                break;
        }
        return done;
    }

    // Reads bytes of the partition for the checks made before the library
    // reads them; false, without a log line, when they are not all there.
    bool readRaw(std::uint64_t offset, void *out, std::size_t length) {
        const auto size = static_cast<std::uint64_t>(partition.sizeBytes);
        return offset <= size && length <= size - offset &&
               readSpan(offset, static_cast<char *>(out), length) == length;
    }

    // Why the library must not be given the inode, or "".
    std::string inodeFault(std::uint64_t inode) { return ext ? ext->inodeFault(inode) : std::string(); }

    // Why a folder must not be listed, or "": an inode fault, or a size no
    // folder on the partition can have. An NTFS folder's index allocation is
    // clusters of the volume, so it is never longer than the partition.
    std::string folderFault(std::uint64_t inode) {
        if (ext && inode == fs->last_inum) {
            // The virtual folder of orphans: the search behind it loads
            // every inode of the tables.
            if (!orphanFault)
                orphanFault = ext->scanInodes();
            return *orphanFault;
        }
        std::string why = inodeFault(inode);
        if (!why.empty())
            return why;
        TSK_FS_FILE *file = tsk_fs_file_open_meta(fs, nullptr, static_cast<TSK_INUM_T>(inode));
        if (!file)
            return {}; // the listing fails on its own and says why
        const auto limit = static_cast<std::uint64_t>(partition.sizeBytes);
        if (file->meta && file->meta->size > 0 && static_cast<std::uint64_t>(file->meta->size) > limit)
            why = fmt::format("folder claims {} bytes, more than the partition's {}", file->meta->size, limit);
        if (why.empty() && TSK_FS_TYPE_ISNTFS(fs->ftype) && file->meta) {
            const int attrs = tsk_fs_file_attr_getsize(file);
            for (int k = 0; k < attrs && why.empty(); ++k) {
                const TSK_FS_ATTR *attr = tsk_fs_file_attr_get_idx(file, k);
                if (!attr || attrTypeOf(attr) != TSK_FS_ATTR_TYPE_NTFS_IDXALLOC || !(attr->flags & TSK_FS_ATTR_NONRES))
                    continue;
                const TSK_OFF_T claimed = std::max(attr->nrd.allocsize, attr->size);
                if (claimed > 0 && static_cast<std::uint64_t>(claimed) > limit)
                    why = fmt::format("folder index claims {} bytes, more than the partition's {}", claimed, limit);
            }
        }
        tsk_fs_file_close(file);
        tsk_error_reset();
        return why;
    }

    TSK_FS_FILE *openFile(std::uint64_t inode) {
        if (cached && cached->meta && cached->meta->addr == inode)
            return cached;
        if (cached) {
            tsk_fs_file_close(cached);
            cached = nullptr;
        }
        cached = tsk_fs_file_open_meta(fs, nullptr, static_cast<TSK_INUM_T>(inode));
        return cached;
    }

    GuestEntry entryOf(const TSK_FS_FILE *file) const { return entryOf(file->name, file->meta); }

    // Why a name has no metadata of its own, or "". The library loads it
    // for a name with an address or an allocated one, and a device read
    // failing meanwhile is what tells a failed load: its image layer takes a
    // failed read of a length it rounded up to whole sectors for a full one,
    // so the ext reader builds the inode from zeros with an allocation state,
    // and the NTFS one drops the record as if it had been reused. A load
    // failing otherwise leaves the metadata without an allocation state.
    static std::string metaFault(const TSK_FS_FILE *file, bool deviceFailed) {
        const TSK_FS_NAME *n = file->name;
        if (!n->meta_addr && !(n->flags & TSK_FS_NAME_FLAG_ALLOC))
            return {};
        if (deviceFailed)
            return fmt::format("inode {}: the device could not be read", n->meta_addr);
        if (file->meta && !(file->meta->flags & (TSK_FS_META_FLAG_ALLOC | TSK_FS_META_FLAG_UNALLOC)))
            return fmt::format("inode {}: the guest reader could not load it", n->meta_addr);
        return {};
    }

    GuestEntry entryOf(const TSK_FS_NAME *n, const TSK_FS_META *meta) const {
        GuestEntry e;
        e.name = n && n->name ? n->name : "";
        e.inode = n ? n->meta_addr : 0;
        e.deleted = n && (n->flags & TSK_FS_NAME_FLAG_UNALLOC);
        e.folder = n && (n->type == TSK_FS_NAME_TYPE_DIR || n->type == TSK_FS_NAME_TYPE_VIRT_DIR);
        if (meta) {
            fillTimes(meta, e);
            e.folder = e.folder || meta->type == TSK_FS_META_TYPE_DIR || meta->type == TSK_FS_META_TYPE_VIRT_DIR;
        }
        return e;
    }
};

namespace {

ssize_t readHook(TSK_IMG_INFO *img, TSK_OFF_T offset, char *out, std::size_t length) {
    return reinterpret_cast<ExternalImage *>(img)->owner->readImage(offset, out, length);
}

void closeHook(TSK_IMG_INFO *img) { std::free(img); }

void statHook(TSK_IMG_INFO *, FILE *) {}

} // namespace

GuestFileSystem::GuestFileSystem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GuestFileSystem::~GuestFileSystem() = default;

std::unique_ptr<GuestFileSystem> GuestFileSystem::open(Device &device, const Partition &partition, LogSink *log,
                                                       std::string &why) {
    if (partition.startOffset < 0 || partition.sizeBytes <= 0 ||
        partition.startOffset > device.sizeBytes || partition.sizeBytes > device.sizeBytes - partition.startOffset) {
        why = fmt::format("{} ({} bytes at {}) does not lie inside {} ({} bytes)", partition.name,
                          partition.sizeBytes, partition.startOffset, device.displayName, device.sizeBytes);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(device, partition, log);
    impl->name = fmt::format("{} {}", device.displayName, partition.name);
    if (!impl->open.ok()) {
        why = fmt::format("{} cannot be opened", device.displayName);
        return nullptr;
    }
    auto *image = static_cast<ExternalImage *>(std::calloc(1, sizeof(ExternalImage)));
    if (!image) {
        why = "out of memory";
        return nullptr;
    }
    image->owner = impl.get();
    std::uint32_t sector = partition.sectorSize ? partition.sectorSize
                                                : static_cast<std::uint32_t>(std::max(device.bytesPerSector, 512));
    if (sector % 512 != 0)
        sector = 512;
    tsk_error_reset();
    impl->img = tsk_img_open_external(image, partition.sizeBytes, sector, readHook, closeHook, statHook);
    if (!impl->img) {
        std::free(image);
        why = libraryError();
        return nullptr;
    }
    // The look runs without logging its failed reads; when some failed, the
    // file system found is opened again by its type alone, so that only
    // failed reads of its own are logged (all of them when none is found).
    impl->probing = true;
    impl->fs = tsk_fs_open_img(impl->img, 0, TSK_FS_TYPE_DETECT);
    impl->probing = false;
    if (impl->readErrors != 0) {
        const TSK_FS_TYPE_ENUM found = impl->fs ? impl->fs->ftype : TSK_FS_TYPE_DETECT;
        if (impl->fs)
            tsk_fs_close(impl->fs);
        tsk_error_reset();
        impl->fs = tsk_fs_open_img(impl->img, 0, found);
    }
    if (!impl->fs) {
        why = fmt::format("no file system the guest reader knows on {}: {}", impl->name, libraryError());
        return nullptr;
    }
    if (TSK_FS_TYPE_ISEXT(impl->fs->ftype)) {
        Impl *self = impl.get();
        std::string fault;
        impl->ext = ExtCheck::open([self](std::uint64_t at, void *out, std::size_t n) { return self->readRaw(at, out, n); },
                                   static_cast<std::uint64_t>(partition.sizeBytes), fault);
        if (!impl->ext) {
            why = fmt::format("{}: {}: damaged", impl->name, fault);
            PostLog(log, kGuestSource, why, kLogError);
            return nullptr;
        }
    }
    return std::unique_ptr<GuestFileSystem>(new GuestFileSystem(std::move(impl)));
}

std::string GuestFileSystem::typeName() const { return fileSystemName(impl_->fs->ftype); }

const std::string &GuestFileSystem::displayName() const { return impl_->name; }

LogSink *GuestFileSystem::log() const {
    std::lock_guard guard(impl_->lock);
    return impl_->log;
}

LogSink *GuestFileSystem::setLog(LogSink *log) {
    std::lock_guard guard(impl_->lock);
    return std::exchange(impl_->log, log);
}

GuestEntry GuestFileSystem::root() const {
    GuestEntry e;
    e.name = "/";
    e.inode = impl_->fs->root_inum;
    e.folder = true;
    return e;
}

std::optional<GuestListing> GuestFileSystem::list(const GuestEntry &folder) {
    std::lock_guard guard(impl_->lock);
    tsk_error_reset();
    // The library passes over names whose blocks or inodes it could not
    // read: a failed device read is what tells a part listing from a whole.
    const std::uint64_t errorsBefore = impl_->readErrors;
    const std::string fault = impl_->folderFault(folder.inode);
    if (!fault.empty()) {
        PostLog(impl_->log, kGuestSource,
                fmt::format("{}: folder {} (inode {}) cannot be read: {}: damaged", impl_->name, folder.name,
                            folder.inode, fault),
                kLogError);
        return std::nullopt;
    }
    TSK_FS_DIR *dir = tsk_fs_dir_open_meta(impl_->fs, static_cast<TSK_INUM_T>(folder.inode));
    if (!dir) {
        PostLog(impl_->log, kGuestSource,
                fmt::format("{}: folder {} (inode {}) cannot be read: {}", impl_->name, folder.name, folder.inode,
                            libraryError()),
                kLogError);
        return std::nullopt;
    }
    const bool streams = TSK_FS_TYPE_ISNTFS(impl_->fs->ftype);
    std::vector<GuestEntry> entries;
    const std::size_t count = tsk_fs_dir_getsize(dir);
    for (std::size_t i = 0; i < count; ++i) {
        // A name whose inode the library must not load is listed without
        // what the inode would add, and marked so.
        const TSK_FS_NAME *name = tsk_fs_dir_get_name(dir, i);
        if (!name || !name->name || isDotName(name->name))
            continue;
        if (name->meta_addr) {
            const std::string bad = impl_->inodeFault(name->meta_addr);
            if (!bad.empty()) {
                PostLog(impl_->log, kGuestSource,
                        fmt::format("{}: {} in folder {}: {}: damaged", impl_->name, name->name, folder.name, bad),
                        kLogError);
                entries.push_back(impl_->entryOf(name, nullptr));
                entries.back().metaError = bad + ": damaged";
                continue;
            }
        }
        const std::uint64_t errorsAtName = impl_->readErrors;
        TSK_FS_FILE *file = tsk_fs_dir_get(dir, i);
        if (!file)
            continue;
        if (!file->name || !file->name->name || isDotName(file->name->name)) {
            tsk_fs_file_close(file);
            continue;
        }
        GuestEntry e = impl_->entryOf(file);
        // The sectors read for an ext inode run from its start: one failing
        // past an inode that ends inside a sector does not take the inode.
        bool failed = impl_->readErrors != errorsAtName;
        if (failed && impl_->ext && file->name->meta_addr)
            failed = !impl_->ext->inodeReadable(file->name->meta_addr);
        e.metaError = impl_->metaFault(file, failed);
        if (!e.metaError.empty())
            PostLog(impl_->log, kGuestSource,
                    fmt::format("{}: {} in folder {}: {}", impl_->name, e.name, folder.name, e.metaError),
                    kLogError);
        entries.push_back(e);
        // The streams of the NTFS system files ($BadClus:$Bad is as long as
        // the volume) are not the user's data.
        if (streams && file->meta && !e.folder && e.inode >= kFirstUserNtfsRecord) {
            const int attrs = tsk_fs_file_attr_getsize(file);
            for (int k = 0; k < attrs; ++k) {
                const TSK_FS_ATTR *attr = tsk_fs_file_attr_get_idx(file, k);
                if (!isNamedStream(attr))
                    continue;
                GuestEntry s = e;
                s.name = e.name + ":" + attr->name;
                s.stream = true;
                s.attrType = attrTypeOf(attr);
                s.attrId = attr->id;
                s.size = attr->size > 0 ? static_cast<std::uint64_t>(attr->size) : 0;
                entries.push_back(s);
            }
        }
        tsk_fs_file_close(file);
    }
    tsk_fs_dir_close(dir);
    GuestListing listing{std::move(entries), impl_->readErrors != errorsBefore};
    if (listing.partial)
        PostLog(impl_->log, kGuestSource,
                fmt::format("{}: folder {} (inode {}) was read in part: the device could not be read; names may be "
                            "missing",
                            impl_->name, folder.name, folder.inode),
                kLogError);
    return listing;
}

std::optional<GuestEntry> GuestFileSystem::find(const std::string &path) {
    GuestEntry at = root();
    for (const std::string &part : splitGuestPath(path)) {
        if (!at.folder)
            return std::nullopt;
        auto listing = list(at);
        if (!listing)
            return std::nullopt;
        const GuestEntry *match = nullptr;
        for (const GuestEntry &e : listing->entries)
            if (e.name == part && (!match || (match->deleted && !e.deleted)))
                match = &e;
        if (!match)
            return std::nullopt;
        at = *match;
    }
    return at;
}

std::int64_t GuestFileSystem::read(const GuestEntry &file, std::uint64_t offset, void *out, std::size_t n) {
    if (!file.metaError.empty()) {
        PostLog(log(), kGuestSource,
                fmt::format("{}: {} cannot be read: {}", impl_->name, file.name, file.metaError),
                kLogError);
        return -1;
    }
    if (file.folder || offset >= file.size || n == 0)
        return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, file.size - offset));
    std::lock_guard guard(impl_->lock);
    tsk_error_reset();
    const std::uint64_t errorsBefore = impl_->readErrors;
    const std::string fault = impl_->inodeFault(file.inode);
    if (!fault.empty()) {
        PostLog(impl_->log, kGuestSource,
                fmt::format("{}: {} cannot be read: {}: damaged", impl_->name, file.name, fault), kLogError);
        return -1;
    }
    if (impl_->ext && !file.stream) {
        if (const auto map = impl_->ext->blockMap(file.inode)) {
            std::string why;
            const std::int64_t got = impl_->ext->readMapped(*map, offset, out, n, why);
            if (got < 0)
                PostLog(impl_->log, kGuestSource,
                        fmt::format("{}: {} cannot be read at offset {}: {}", impl_->name, file.name, offset, why),
                        kLogError);
            return got;
        }
    }
    TSK_FS_FILE *f = impl_->openFile(file.inode);
    ssize_t got = -1;
    if (f) {
        char *to = static_cast<char *>(out);
        got = file.stream ? tsk_fs_file_read_type(f, static_cast<TSK_FS_ATTR_TYPE_ENUM>(file.attrType), file.attrId,
                                                  static_cast<TSK_OFF_T>(offset), to, n, TSK_FS_FILE_READ_FLAG_NONE)
                          : tsk_fs_file_read(f, static_cast<TSK_OFF_T>(offset), to, n, TSK_FS_FILE_READ_FLAG_NONE);
    }
    if (got < 0 || impl_->readErrors != errorsBefore) {
        PostLog(impl_->log, kGuestSource,
                fmt::format("{}: {} cannot be read at offset {}: {}", impl_->name, file.name, offset,
                            got < 0 ? libraryError() : std::string("the device could not be read")),
                kLogError);
        return -1;
    }
    return got;
}

std::vector<std::string> splitGuestPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        start = slash + 1;
    }
    return parts;
}

bool mayHoldGuestFileSystem(const Partition &partition) {
    return partition.fsName != "VMFS" && partition.sizeBytes > 0;
}

} // namespace ks
