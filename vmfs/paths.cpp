/*
 * Splits a slash-separated path into names and follows them from a top-level container down the
 * children lists to one entry.
 */
#include "vmfs/paths.h"

namespace ks {

std::vector<std::string> splitVolumePath(const std::string &path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        // Drops the empty names that leading, trailing and doubled slashes make: "/Root//vm/"
        // gives Root and vm.
        if (slash > start)
            parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

VmfsFileEntry *findEntryByPath(VmfsVolume &volume, const std::string &path) {
    std::vector<std::string> parts = splitVolumePath(path);
    if (parts.empty())
        return nullptr;
    VmfsFileEntry *at = nullptr;
    // The order of the keys decides between containers of the same name: the first match is kept.
    for (std::uint64_t key : {kMetafilesKey, kRootKey, kFoundFilesKey})
        for (VmfsFileEntry *container : topContainers(volume, key))
            if (!at && container->name == parts[0])
                at = container;
    for (std::size_t i = 1; at && i < parts.size(); ++i) {
        VmfsFileEntry *next = nullptr;
        for (VmfsFileEntry *child : at->children)
            if (!next && child->name == parts[i])
                next = child;
        // A name not found makes at null, which ends the loop and is returned.
        at = next;
    }
    return at;
}

} // namespace ks
