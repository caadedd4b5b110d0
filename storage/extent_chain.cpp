#include "storage/extent_chain.h"

#include "storage/image.h"
#include "storage/sparse_extent.h"
#include "storage/vmdk_descriptor.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <set>

namespace ks {

namespace {

// Descriptors are small text files; anything longer is not one.
constexpr std::int64_t kMaxDescriptorBytes = 1 << 20;

bool readExactly(const ByteSource &source, std::int64_t offset, std::size_t n, std::string &text) {
    text.assign(n, '\0');
    ReadResult r = readChecked(source, std::as_writable_bytes(std::span<char>(text.data(), n)), offset);
    text.resize(r.bytes);
    return r.ok() && r.bytes == n;
}

bool isFlatType(const std::string &type) {
    return type == "FLAT" || type == "VMFS" || type == "VMFSRAW" || type == "VMFSRDM" || type == "VMFSPASSTHROUGH";
}

bool isSparseType(const std::string &type) {
    return type == "SPARSE" || type == "VMFSSPARSE" || type == "SESPARSE";
}

// A file named in the descriptor called name: relative names from the
// descriptor's folder, as written; the opener decides where to look.
std::string besideDescriptor(const std::string &name, const std::string &written) {
    const std::filesystem::path path(written);
    if (path.is_absolute() || written.find('\\') != std::string::npos)
        return written;
    return (std::filesystem::path(name).parent_path() / path).lexically_normal().string();
}

std::shared_ptr<const ByteSource> openDisk(const std::string &name, const ExtentOpener &open, std::string *why,
                                           std::set<std::string> &chain) {
    if (chain.size() >= static_cast<std::size_t>(kMaxSnapshotDepth) || !chain.insert(name).second) {
        *why = fmt::format("{}: the chain of parents loops or is deeper than {} links", name, kMaxSnapshotDepth);
        return nullptr;
    }
    std::string reason;
    std::shared_ptr<const ByteSource> file = open(name, &reason);
    if (!file) {
        *why = fmt::format("{} cannot be opened: {}", name, reason);
        return nullptr;
    }
    std::string head;
    readExactly(*file, 0, static_cast<std::size_t>(std::min<std::int64_t>(file->size(), 4096)), head);
    std::optional<VmdkDescriptor> descriptor;
    bool embedded = false;
    if (auto text = embeddedDescriptor(*file, &reason)) {
        descriptor = parseVmdkDescriptor(*text, &reason);
        embedded = true;
    } else if (!reason.empty()) {
        *why = fmt::format("{}: {}", name, reason);
        return nullptr;
    } else if (isSparseExtent(*file)) {
        return openSparseExtent(file, nullptr, why); // a link opened without its descriptor
    } else if (looksLikeVmdkDescriptor(head) && file->size() <= kMaxDescriptorBytes) {
        std::string text;
        readExactly(*file, 0, static_cast<std::size_t>(file->size()), text);
        descriptor = parseVmdkDescriptor(text, &reason);
    } else {
        return file; // raw bytes: a flat extent opened on its own, or any image
    }
    if (!descriptor) {
        *why = fmt::format("{}: {}", name, reason);
        return nullptr;
    }
    std::shared_ptr<const ByteSource> parent;
    if (!descriptor->parentHint.empty()) {
        const std::string parentName = besideDescriptor(name, descriptor->parentHint);
        parent = openDisk(parentName, open, &reason, chain);
        if (!parent) {
            *why = fmt::format("{}: its parent {} is missing or broken ({}); the links below it can still be opened "
                               "on their own",
                               name, parentName, reason);
            return nullptr;
        }
    }
    std::vector<ConcatSource::Piece> pieces;
    std::int64_t start = 0;
    for (const VmdkExtentLine &e : descriptor->extents) {
        if (e.sectors > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 512 - start / 512)) {
            *why = fmt::format("{}: extent {} of {} sectors is too large", name, e.file, e.sectors);
            return nullptr;
        }
        ConcatSource::Piece piece;
        piece.length = static_cast<std::int64_t>(e.sectors) * 512;
        if (e.type == "ZERO") {
            // nothing to open: zeros
        } else if (isFlatType(e.type) || isSparseType(e.type)) {
            const std::string extentName = besideDescriptor(name, e.file);
            // A sparse file carrying its descriptor is its own one extent,
            // whatever name the descriptor gives it (the file may have been
            // renamed since).
            const bool self = extentName == name || (embedded && descriptor->extents.size() == 1);
            std::shared_ptr<const ByteSource> extent = self ? file : open(extentName, &reason);
            if (!extent) {
                *why = fmt::format("{}: extent {} cannot be opened: {}", name, extentName, reason);
                return nullptr;
            }
            if (isFlatType(e.type)) {
                piece.source = extent;
                piece.sourceOffset = static_cast<std::int64_t>(std::min<std::uint64_t>(e.offset, 1ull << 52)) * 512;
            } else {
                std::shared_ptr<const ByteSource> below;
                if (parent)
                    below = std::make_shared<ConcatSource>(
                        std::vector<ConcatSource::Piece>{{piece.length, parent, start}}, parent->describe());
                piece.source = openSparseExtent(extent, below, &reason);
                if (!piece.source) {
                    *why = fmt::format("{}: extent {}: {}", name, extentName, reason);
                    return nullptr;
                }
            }
        } else {
            *why = fmt::format("{}: extent type {} of {} is not supported", name, e.type, e.file);
            return nullptr;
        }
        pieces.push_back(std::move(piece));
        start += static_cast<std::int64_t>(e.sectors) * 512;
    }
    return std::make_shared<ConcatSource>(std::move(pieces), name);
}

} // namespace

ConcatSource::ConcatSource(std::vector<Piece> pieces, std::string name)
    : pieces_(std::move(pieces)), name_(std::move(name)) {
    for (const Piece &p : pieces_) {
        starts_.push_back(size_);
        size_ += std::max<std::int64_t>(p.length, 0);
    }
}

ReadResult ConcatSource::readAt(std::span<std::byte> out, std::int64_t offset) const {
    ReadResult result;
    if (offset < 0 || offset >= size_)
        return result;
    std::size_t k = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
    while (result.bytes < out.size() && k < pieces_.size()) {
        const Piece &p = pieces_[k];
        const std::int64_t within = offset - starts_[k];
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(p.length - within, static_cast<std::int64_t>(out.size() - result.bytes)));
        std::span<std::byte> part = out.subspan(result.bytes, n);
        std::size_t got = 0;
        if (p.source) {
            ReadResult r = readChecked(*p.source, part, p.sourceOffset + within);
            if (!r.ok()) {
                r.bytes = result.bytes + r.bytes;
                return r;
            }
            got = r.bytes;
        }
        std::memset(part.data() + got, 0, n - got);
        result.bytes += n;
        offset += static_cast<std::int64_t>(n);
        ++k;
    }
    return result;
}

std::shared_ptr<const ByteSource> openVirtualDisk(const std::string &name, const ExtentOpener &open, std::string *why) {
    std::string reason;
    std::set<std::string> chain;
    auto disk = openDisk(name, open, &reason, chain);
    if (!disk && why)
        *why = reason;
    return disk;
}

Device nestedDiskDevice(std::shared_ptr<const ByteSource> disk, const std::string &name, const Device *outer) {
    Device device = imageFileDevice(name, disk->size());
    device.source = std::move(disk);
    device.readsThrough = outer;
    return device;
}

} // namespace ks
