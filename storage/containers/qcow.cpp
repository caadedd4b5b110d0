// qcow and qcow2 (compressed clusters, backing files) through libqcow.
#include "storage/containers/chain.h"

#include "base/bytes.h"

#include <array>
#include <fmt/format.h>
#include <libqcow.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace ks::containers {

namespace {

// Cluster tables of a version 2 or 3 image, checked before libqcow reads
// through them: libqcow (20210419) copies a whole cluster out of a buffer it
// sized to the bytes left in the file, so a data cluster or second-level
// table that runs past the end of a truncated image reads past its heap
// buffer. Header (big-endian): 4 version, 20 cluster bits, 36 L1 entries,
// 40 L1 offset. Table entries: bits 9-55 the offset, bit 63 "copied"; bit 62
// a compressed cluster, whose offset then takes the low 62 - (cluster bits -
// 8) bits. An entry with reserved bits set is damage too: libqcow takes them
// into the offset and reads a table or cluster off its place.
class ClusterCheck {
public:
    // Nothing for other versions (libqcow checks those itself); why set when
    // the header or the first-level table is already damaged.
    static std::optional<ClusterCheck> open(const std::string &path, std::string &why) {
        std::shared_ptr<FileSource> file = FileSource::open(path);
        std::array<std::uint8_t, 48> head{};
        if (!file || readChecked(*file, std::as_writable_bytes(std::span(head)), 0).bytes != head.size())
            return std::nullopt; // libqcow says why
        ByteView h(head.data(), head.size());
        if (h.be32(4) != 2 && h.be32(4) != 3)
            return std::nullopt;
        ClusterCheck c;
        c.file_ = file;
        c.bits_ = h.be32(20);
        c.size_ = static_cast<std::uint64_t>(file->size());
        if (c.bits_ < 9 || c.bits_ > 21) {
            why = fmt::format("cluster size 2^{} outside 2^9 to 2^21", c.bits_);
            return std::nullopt;
        }
        const std::uint64_t entries = h.be32(36), at = h.be64(40);
        if (entries > (1u << 25) || at > c.size_ || entries * 8 > c.size_ - at) {
            why = fmt::format("first-level table of {} entries at {} passes the end of the file ({} bytes)", entries,
                              at, c.size_);
            return std::nullopt;
        }
        std::vector<std::uint8_t> table(entries * 8);
        if (!table.empty() && readChecked(*file, std::as_writable_bytes(std::span(table)),
                                          static_cast<std::int64_t>(at)).bytes != table.size()) {
            why = fmt::format("first-level table at {} cannot be read", at);
            return std::nullopt;
        }
        ByteView t(table.data(), table.size());
        for (std::uint64_t i = 0; i < entries; ++i) {
            const std::uint64_t entry = t.be64(i * 8), l2 = entry & kOffsetMask;
            // Reserved bits set: libqcow would take them as part of the offset.
            if ((entry & ~(kOffsetMask | kCopied)) != 0 || (l2 != 0 && !inFile(l2, c.cluster(), c.size_))) {
                why = fmt::format("first-level entry {} ({:#x}) names no second-level table inside the file", i,
                                  entry);
                return std::nullopt;
            }
            c.l2_.push_back(l2);
        }
        return c;
    }

    // The first cluster of [offset, offset + n) that cannot be read whole
    // from the file, or nothing.
    std::optional<std::uint64_t> badCluster(std::uint64_t offset, std::uint64_t n) const {
        if (n == 0)
            return std::nullopt;
        const std::uint64_t first = offset >> bits_, last = (offset + n - 1) >> bits_;
        const unsigned perTable = bits_ - 3;
        for (std::uint64_t t = first >> perTable; t <= last >> perTable && t < l2_.size(); ++t)
            checkTable(t);
        auto bad = bad_.lower_bound(first);
        if (bad != bad_.end() && *bad <= last)
            return *bad;
        return std::nullopt;
    }

private:
    static constexpr std::uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00;
    static constexpr std::uint64_t kCopied = std::uint64_t{1} << 63;
    // Of an uncompressed second-level entry: bits 1-8 and 56-61 (bit 0 marks
    // a cluster that reads as zeros).
    static constexpr std::uint64_t kReserved = 0x3F000000000001FE;
    static bool inFile(std::uint64_t at, std::uint64_t cluster, std::uint64_t size) {
        return at % cluster == 0 && at <= size && cluster <= size - at;
    }
    std::uint64_t cluster() const { return std::uint64_t{1} << bits_; }

    // Notes every cluster of table t whose data lie outside the file.
    void checkTable(std::uint64_t t) const {
        if (l2_[t] == 0 || !checked_.insert(t).second)
            return;
        std::vector<std::uint8_t> bytes(cluster());
        const std::uint64_t perTable = cluster() / 8;
        if (readChecked(*file_, std::as_writable_bytes(std::span(bytes)), static_cast<std::int64_t>(l2_[t])).bytes !=
            bytes.size()) {
            for (std::uint64_t j = 0; j < perTable; ++j)
                bad_.insert(t * perTable + j);
            return;
        }
        ByteView b(bytes.data(), bytes.size());
        const unsigned offsetBits = 62 - (bits_ - 8);
        for (std::uint64_t j = 0; j < perTable; ++j) {
            const std::uint64_t entry = b.be64(j * 8);
            const bool bad = entry >> 62 & 1 ? (entry & ((std::uint64_t{1} << offsetBits) - 1)) >= size_
                                             : (entry & kReserved) != 0 ||
                                                   ((entry & kOffsetMask) != 0 && !inFile(entry & kOffsetMask, cluster(), size_));
            if (bad)
                bad_.insert(t * perTable + j);
        }
    }

    std::shared_ptr<FileSource> file_;
    std::uint32_t bits_ = 16;
    std::uint64_t size_ = 0;
    std::vector<std::uint64_t> l2_;
    mutable std::set<std::uint64_t> checked_;
    mutable std::set<std::uint64_t> bad_;
};

// The checks of every open handle: its own file's and its parents'.
struct Checks {
    std::mutex mutex;
    std::map<const libqcow_file_t *, std::vector<std::shared_ptr<const ClusterCheck>>> byHandle;
    static Checks &all() {
        static Checks checks;
        return checks;
    }
};

struct Qcow {
    using Raw = libqcow_file_t;
    using Error = libqcow_error_t;
    static constexpr const char *kParent = "backing file";
    static constexpr const char *kParents = "backing files";
    static constexpr int kRead = LIBQCOW_OPEN_READ;
    static constexpr auto initialize = libqcow_file_initialize;
    static constexpr auto openFile = libqcow_file_open;
    static int close(Raw *file, Error **error) {
        {
            std::lock_guard lock(Checks::all().mutex);
            Checks::all().byHandle.erase(file);
        }
        return libqcow_file_close(file, error);
    }
    static constexpr auto release = libqcow_file_free;
    static constexpr auto errorSprint = libqcow_error_sprint;
    static constexpr auto errorFree = libqcow_error_free;
    static int setParent(Raw *file, Raw *parent, Error **error) {
        {
            std::lock_guard lock(Checks::all().mutex);
            auto &own = Checks::all().byHandle[file];
            const auto &above = Checks::all().byHandle[parent];
            own.insert(own.end(), above.begin(), above.end());
        }
        return libqcow_file_set_parent_file(file, parent, error);
    }
    // A read that would cover a cluster outside its file is refused before
    // libqcow sees it (see ClusterCheck).
    static bool checkRead(Raw *file, std::uint64_t offset, std::uint64_t n, std::string &why) {
        std::lock_guard lock(Checks::all().mutex);
        auto found = Checks::all().byHandle.find(file);
        if (found == Checks::all().byHandle.end())
            return true;
        for (const auto &check : found->second)
            if (auto bad = check->badCluster(offset, n)) {
                why = fmt::format("cluster {} lies outside its file (the image is cut short or damaged)", *bad);
                return false;
            }
        return true;
    }
    static constexpr auto read = libqcow_file_read_buffer_at_offset;
    static constexpr auto mediaSize = libqcow_file_get_media_size;
    static std::uint32_t sectorSize(Raw *) { return 512; }
    static bool inspect(const std::string &path, Raw *file, Link &link, std::string &why);
};

bool Qcow::inspect(const std::string &path, libqcow_file_t *file, Link &link, std::string &why) {
    std::string damage;
    if (std::optional<ClusterCheck> check = ClusterCheck::open(path, damage)) {
        std::lock_guard lock(Checks::all().mutex);
        Checks::all().byHandle[file] = {std::make_shared<const ClusterCheck>(std::move(*check))};
    } else if (!damage.empty()) {
        why = fmt::format("{}: damaged: {}", path, damage);
        return false;
    }
    libqcow_error_t *error = nullptr;
    std::uint32_t method = LIBQCOW_ENCRYPTION_METHOD_NONE;
    libqcow_file_get_encryption_method(file, &method, nullptr);
    if (method != LIBQCOW_ENCRYPTION_METHOD_NONE) {
        why = fmt::format("{}: encrypted (method {}); no key is asked for", path, method);
        return false;
    }
    std::uint32_t version = 0;
    libqcow_file_get_format_version(file, &version, nullptr);
    link.format = version > 1 ? fmt::format("QCOW{}", version) : "QCOW";
    std::size_t nameSize = 0;
    if (libqcow_file_get_utf8_backing_filename_size(file, &nameSize, nullptr) == 1 && nameSize > 1) {
        std::vector<std::uint8_t> name(nameSize + 1, 0);
        if (libqcow_file_get_utf8_backing_filename(file, name.data(), name.size(), &error) != 1) {
            why = fmt::format("{}: backing file name unreadable: {}", path, libraryError<Qcow>(error));
            return false;
        }
        link.parentName = reinterpret_cast<const char *>(name.data());
    }
    return true;
}

} // namespace

std::shared_ptr<const ContainerSource> openQcow(const std::string &path, std::string *why) {
    return openChained<Qcow>(path, why);
}

} // namespace ks::containers
