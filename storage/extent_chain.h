// A virtual disk assembled from its descriptor: the extents one after another,
// sparse extents reading what they do not hold from the parent disk, down the
// chain of snapshot links to the base. Files are opened through a callback,
// so the disk may lie in a folder of the machine or inside a datastore.
#pragma once

#include "storage/byte_source.h"
#include "storage/device.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ks {

// Opens a file named in a descriptor: the name as written, joined to the
// descriptor's folder when relative (the opener may look for its last part
// elsewhere). nullptr with why set when it cannot.
using ExtentOpener = std::function<std::shared_ptr<const ByteSource>(const std::string &name, std::string *why)>;

// Bytes of several sources one after another; a piece without a source reads
// as zeros, as does the part of a piece its source is too short for.
class ConcatSource : public ByteSource {
public:
    struct Piece {
        std::int64_t length = 0;
        std::shared_ptr<const ByteSource> source; // nullptr: zeros
        std::int64_t sourceOffset = 0;
    };
    ConcatSource(std::vector<Piece> pieces, std::string name);
    std::int64_t size() const override { return size_; }
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override;
    std::string describe() const override { return name_; }

private:
    std::vector<Piece> pieces_;
    std::vector<std::int64_t> starts_;
    std::int64_t size_ = 0;
    std::string name_;
};

// Deeper chains than this are refused as loops.
constexpr int kMaxSnapshotDepth = 64;

// Opens the disk whose descriptor (or sparse file with an embedded
// descriptor) is called name. A file that is neither is taken as raw bytes.
// A missing or unreadable parent is an error naming it. nullptr with why.
std::shared_ptr<const ByteSource> openVirtualDisk(const std::string &name, const ExtentOpener &open, std::string *why);

// A disk made of files of another device (a file of its volume or guest
// file system) as a device of its own called name, reading through outer.
Device nestedDiskDevice(std::shared_ptr<const ByteSource> disk, const std::string &name, const Device *outer);

} // namespace ks
