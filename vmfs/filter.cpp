/*
 * Walks the entry tree depth first and writes the filter's number into the entries that pass and
 * the containers above them. markEntries starts at the top containers, markContainer recurses
 * through directories, and passesFilter judges one entry. Old marks are not cleared, so a pass
 * that reuses a number also keeps the marks of the earlier one.
 */
#include "vmfs/filter.h"

#include <algorithm>
#include <cctype>

namespace ks {

namespace {

std::string lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF, which bytes above 127 can become.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void markContainer(VmfsFileEntry &e, const FilterState &f) {
    const std::uint32_t id = f.filterId;
    for (VmfsFileEntry *c : e.children) {
        switch (c->kind) {
        case kKindDirectory:
            markContainer(*c, f);
            // The recursion has already marked this directory if something below it passed. Its
            // own time and name are tested only when nothing did.
            if (c->filterMark == id) {
                e.filterMark = id;
            } else if ((f.categoryFlags & kFilterFiles) && passesFilter(f, *c)) {
                c->filterMark = id;
                e.filterMark = id;
            }
            break;
        case kKindFound:
            if ((f.categoryFlags & kFilterFound) && passesFilter(f, *c)) {
                c->filterMark = id;
                e.filterMark = id;
            }
            break;
        case kKindFile:
        case kKindMetafile:
            if ((f.categoryFlags & kFilterFiles) && passesFilter(f, *c)) {
                c->filterMark = id;
                e.filterMark = id;
            }
            break;
        default:
            break;
        }
    }
}

} // namespace

bool passesFilter(const FilterState &f, const VmfsFileEntry &c) {
    if (c.kind != kKindDirectory && (c.size < f.minSize || c.size > f.maxSize))
        return false;
    const auto minTime = static_cast<std::uint32_t>(f.minTime);
    const auto maxTime = static_cast<std::uint32_t>(f.maxTime);
    if (c.modifyTime < minTime || c.modifyTime > maxTime)
        return false;
    switch (f.nameMode) {
    case kNameAny:
        return true;
    case kNameExtension: {
        auto dot = c.name.rfind('.');
        // The last dot counts, so "a.tar.gz" is tested as "gz". A name without a dot fails even
        // for an empty pattern.
        return dot != std::string::npos && lower(c.name.substr(dot + 1)) == lower(f.namePattern);
    }
    case kNameEquals:
        return lower(c.name) == lower(f.namePattern);
    case kNameContains:
        return lower(c.name).find(lower(f.namePattern)) != std::string::npos;
    default:
        return false;
    }
}

void markEntries(VmfsVolume &volume, std::string_view fsName, const FilterState &filter) {
    if (fsName != "VMFS")
        return;
    for (std::uint64_t key : {kMetafilesKey, kRootKey, kFoundFilesKey})
        for (VmfsFileEntry *container : topContainers(volume, key))
            markContainer(*container, filter);
}

} // namespace ks
