/*
 * Turns volume entries into rows, references and totals for display. Entries are linked by raw
 * child pointers and identified by address, so a reference made for a row finds its entry again
 * only while the volume keeps that entry in place. The child filters and the counting walk pass
 * over null children and entries with another filter mark.
 */
#include "jobs/volume_tree.h"

#include "base/format.h"

#include <charconv>
#include <fmt/format.h>
#include <unordered_set>

namespace ks {

std::string entryReference(const VmfsFileEntry &entry) {
    return fmt::format("{}", reinterpret_cast<std::uintptr_t>(&entry));
}

// Compares the number with the address of each stored entry instead of casting it to a pointer, so
// a number that matches none gives nullptr. The whole text must parse: "12x" is refused because
// parsing ends before the text does.
VmfsFileEntry *entryByReference(VmfsVolume &volume, const std::string &text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return nullptr;
    for (auto &[key, entry] : volume.entries)
        if (reinterpret_cast<std::uintptr_t>(&entry) == static_cast<std::uintptr_t>(value))
            return &entry;
    return nullptr;
}

std::vector<VmfsFileEntry *> subdirectories(const VmfsFileEntry &directory, std::uint32_t filterId) {
    std::vector<VmfsFileEntry *> out;
    for (VmfsFileEntry *child : directory.children)
        if (child && child->kind == kKindDirectory && child->filterMark == filterId)
            out.push_back(child);
    return out;
}

// The range test relies on the numeric order of the kinds between kKindFound and kKindMetafile.
// The pointers returned still belong to the volume.
std::vector<VmfsFileEntry *> listedChildren(const VmfsFileEntry &directory, std::uint32_t filterId) {
    std::vector<VmfsFileEntry *> out;
    for (VmfsFileEntry *child : directory.children)
        if (child && child->filterMark == filterId && child->kind >= kKindFound && child->kind <= kKindMetafile)
            out.push_back(child);
    return out;
}

FileRow fileRow(const VmfsFileEntry &entry) {
    FileRow row;
    row.folder = entry.kind == 1 || entry.kind == kKindDirectory;
    row.red = entry.kind == 1 || entry.kind == kKindFound;
    row.texts = {entry.name,
                 fmt::format("{}", entry.size),
                 FormatTime(entry.modifyTime),
                 FormatTime(entry.changeTime),
                 "",
                 entryReference(entry),
                 row.folder ? "0" : "1"};
    return row;
}

// "a.tar.gz" gives "tar.gz", and a name with no dot or only a final one gives an empty string.
std::string previewType(const std::string &name) {
    auto dot = name.find('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

namespace {

void countInto(const VmfsFileEntry &entry, std::uint32_t filterId, CountRule rule, EntryCount &count,
               std::unordered_set<const VmfsFileEntry *> &seen) {
    // The mark is tested first, so a folder with another mark hides its whole subtree. Recording
    // the entry before descending is what ends a loop.
    if (entry.filterMark != filterId || !seen.insert(&entry).second)
        return;
    bool folder = entry.kind == kKindDirectory || (rule == CountRule::List && entry.kind == 1);
    if (folder) {
        ++count.folders;
        for (const VmfsFileEntry *child : entry.children)
            if (child)
                countInto(*child, filterId, rule, count, seen);
    } else if (entry.kind == kKindFound || entry.kind == kKindFile || entry.kind == kKindMetafile) {
        ++count.files;
        count.bytes += entry.size;
    }
}

} // namespace

// Adds to count without clearing it. The seen set lasts for one call, so an entry reached by two
// calls is counted in both.
void countEntry(const VmfsFileEntry &entry, std::uint32_t filterId, CountRule rule, EntryCount &count) {
    // A directory reached twice (a loop in damaged metadata) counts once.
    std::unordered_set<const VmfsFileEntry *> seen;
    countInto(entry, filterId, rule, count, seen);
}

std::string statisticsText(const EntryCount &count, CountRule rule) {
    return fmt::format("size: {}  Folders: {}  {}: {}", FormatSize(static_cast<std::int64_t>(count.bytes)),
                       count.folders, rule == CountRule::Tree ? "Files" : "files", count.files);
}

} // namespace ks
