// Hosted sparse VMDK (monolithicSparse, twoGbMaxExtentSparse, and child
// disks of them) read by our own extent reader: libvmdk reads grain by grain
// through its caches, about a third of the speed of the file, while the
// grains of such a disk mostly lie in order and read as one run. Disks with
// anything else (compressed or stream-optimised grains, markers, flat, COWD
// or SEsparse extents) go to libvmdk whole; the choice is made at open.
#include "storage/containers/container.h"
#include "storage/extent_chain.h"
#include "storage/sparse_extent.h"
#include "storage/vmdk_descriptor.h"

#include "base/bytes.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace ks::containers {

namespace {

constexpr std::int64_t kMaxDescriptorBytes = 1 << 20;

// Hosted sparse header (little-endian): 0 "KDMV", 8 flags, 28 descriptor
// sector, 36 descriptor sectors, 56 grain directory sector, 77 compression.
// Flags: bit 16 compressed grains, bit 17 markers. A directory at sector
// ~0 sits at the end of the file (stream-optimised).
constexpr std::uint32_t kCompressed = 1u << 16;
constexpr std::uint32_t kMarkers = 1u << 17;

enum class Kind { Plain, Other, Unreadable };

// What a file of the disk is, for the choice; descriptor set when it is or
// carries one.
Kind inspect(const std::string &path, std::optional<VmdkDescriptor> &descriptor) {
    std::shared_ptr<FileSource> file = FileSource::open(path);
    if (!file)
        return Kind::Unreadable;
    std::array<std::uint8_t, 512> head{};
    const std::size_t have = readChecked(*file, std::as_writable_bytes(std::span(head)), 0).bytes;
    const ByteView h(head.data(), have);
    if (have >= 80 && h.matches(0, "KDMV")) {
        if ((h.le32(8) & (kCompressed | kMarkers)) || h.le16(77) != 0 || h.le64(56) == ~std::uint64_t{0})
            return Kind::Other;
        std::string why;
        if (std::optional<std::string> text = embeddedDescriptor(*file, &why))
            descriptor = parseVmdkDescriptor(*text);
        return Kind::Plain;
    }
    if (file->size() <= kMaxDescriptorBytes &&
        looksLikeVmdkDescriptor(std::string_view(reinterpret_cast<const char *>(head.data()), have))) {
        std::string text(static_cast<std::size_t>(file->size()), '\0');
        text.resize(readChecked(*file, std::as_writable_bytes(std::span(text)), 0).bytes);
        descriptor = parseVmdkDescriptor(text);
        return descriptor ? Kind::Plain : Kind::Other;
    }
    return Kind::Other;
}

// Whether every file of the disk and its parents is ours to read. Files
// that are missing count as ours: the open names them.
bool allPlain(const std::string &path, int depth, std::string *createType) {
    if (depth > kMaxParents)
        return true; // the open refuses the chain
    std::optional<VmdkDescriptor> d;
    if (inspect(path, d) == Kind::Other)
        return false;
    if (!d)
        return true;
    if (createType)
        *createType = d->createType;
    for (const VmdkExtentLine &e : d->extents) {
        if (e.type == "ZERO")
            continue;
        if (e.type != "SPARSE")
            return false;
        const std::string extent = findBeside(path, e.file, nullptr);
        std::optional<VmdkDescriptor> inner;
        if (!extent.empty() && extent != path && inspect(extent, inner) == Kind::Other)
            return false;
    }
    if (d->parentHint.empty())
        return true;
    const std::string parent = findBeside(path, d->parentHint, nullptr);
    return parent.empty() || allPlain(parent, depth + 1, nullptr);
}

class VmdkSparseSource : public ContainerSource {
public:
    VmdkSparseSource(std::shared_ptr<const ByteSource> disk, std::string path, std::string format,
                     std::vector<std::string> files)
        : disk_(std::move(disk)), path_(std::move(path)), format_(std::move(format)), files_(std::move(files)) {}
    std::int64_t size() const override { return disk_->size(); }
    std::string describe() const override { return format_ + " " + path_; }
    std::string format() const override { return format_; }
    std::vector<std::string> files() const override { return files_; }
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        return readChecked(*disk_, out, offset);
    }

private:
    std::shared_ptr<const ByteSource> disk_;
    std::string path_;
    std::string format_;
    std::vector<std::string> files_;
};

} // namespace

std::shared_ptr<const ContainerSource> openVmdkSparse(const std::string &path, std::string *why) {
    std::string createType;
    if (!allPlain(path, 0, &createType))
        return nullptr;
    std::vector<std::string> files;
    // Names come joined to their descriptor's folder; a name not found there
    // is looked for beside the disk.
    const ExtentOpener open = [&](const std::string &name, std::string *reason) -> std::shared_ptr<const ByteSource> {
        std::string tried;
        const std::string found = name == path ? path : findBeside(path, name, &tried);
        if (found.empty()) {
            *reason = fmt::format("{} is missing (looked for {})", descriptorFileName(name), tried);
            return nullptr;
        }
        std::shared_ptr<FileSource> file = FileSource::open(found, reason);
        if (file && std::find(files.begin(), files.end(), found) == files.end())
            files.push_back(found);
        return file;
    };
    std::string reason;
    std::shared_ptr<const ByteSource> disk = openVirtualDisk(path, open, &reason);
    if (!disk) {
        if (why)
            *why = reason.empty() ? fmt::format("{}: cannot be opened", path) : reason;
        return nullptr;
    }
    return std::make_shared<VmdkSparseSource>(std::move(disk), path,
                                              createType.empty() ? "VMDK monolithicSparse" : "VMDK " + createType,
                                              std::move(files));
}

} // namespace ks::containers
