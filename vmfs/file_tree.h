// A mounted volume as folders and files by path, for a file-system mount:
// the top-level containers ("Root", "Metafiles", "Extra Found Files") at
// "/", names escaped where a folder cannot show them, and every engine call
// serialised so that a mount may serve requests on several threads.
#pragma once

#include "vmfs/addressing.h"
#include "vmfs/volume.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ks {

class VolumeFiles {
public:
    // The volume is mounted and stays unchanged while this object lives; the
    // handle is open on its device.
    VolumeFiles(VmfsVolume &volume, const DeviceHandle &handle);

    struct Node {
        const VmfsFileEntry *entry = nullptr; // nullptr for "/"
        bool folder = true;
    };
    // The node a path of escaped names gives; nothing when no entry matches.
    std::optional<Node> lookup(std::string_view path);
    // A folder's children by escaped name; of a name repeated in a folder only
    // the first is shown (as path lookups in the engine take it).
    std::vector<std::pair<std::string, const VmfsFileEntry *>> list(const Node &folder);

    // Reads up to n bytes at offset (clipped to the size); the count, or -1
    // when the volume could not be read.
    std::int64_t read(const VmfsFileEntry &entry, std::uint64_t offset, std::uint8_t *out, std::uint32_t n);

    // Where the bytes of [offset, offset + n) (clipped to the size) lie, in
    // order: ranges of plainFile() (kind Volume, at its position there),
    // zeros, or bytes only read() gives (Other). Blocks that lie back to back
    // in the file form one run. Empty past the end.
    struct Run {
        ExtentKind kind = ExtentKind::Other;
        std::uint32_t length = 0;
        std::int64_t filePosition = 0;
    };
    std::vector<Run> runs(const VmfsFileEntry &entry, std::uint64_t offset, std::uint32_t n);
    // The device's plain file (a raw image or a disk), or kNoHandle.
    os::Handle plainFile() const { return plain_.handle; }

    // SEEK_DATA (data) or SEEK_HOLE: the first offset at or after offset
    // that holds data or reads as zeros without a block behind it; the end of
    // the file counts as a hole. Nothing for SEEK_DATA past the last data.
    std::optional<std::uint64_t> seek(const VmfsFileEntry &entry, std::uint64_t offset, bool data);

    // Bytes the entry takes on the volume (for st_blocks), at most its size.
    std::uint64_t allocated(const VmfsFileEntry &entry) const;

private:
    using Children = std::vector<std::pair<std::string, const VmfsFileEntry *>>;
    const Children &childrenOf(const VmfsFileEntry *folder);

    std::mutex mutex_;
    VmfsVolume &volume_;
    const DeviceHandle &handle_;
    const PlainFile plain_;
    std::unordered_map<const VmfsFileEntry *, Children> children_;
    std::unordered_map<const VmfsFileEntry *, std::unordered_map<std::string, const VmfsFileEntry *>> byName_;
};

} // namespace ks
