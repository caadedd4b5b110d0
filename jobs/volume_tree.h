// What a volume tab shows of a mounted volume, free of any window: which
// entries become tree items and file rows, their texts, the entry
// references kept in hidden columns, and the statistics.
#pragma once

#include "vmfs/volume.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ks {

// The entry reference written into hidden columns.
std::string entryReference(const VmfsFileEntry &entry);
// The entry a reference names, or none when the text is not a number or no
// entry of the volume has it.
VmfsFileEntry *entryByReference(VmfsVolume &volume, const std::string &text);

// Children shown as tree items under a directory (kind 3, this filter mark).
std::vector<VmfsFileEntry *> subdirectories(const VmfsFileEntry &directory, std::uint32_t filterId);
// Children listed in the file list (kinds 2 to 5, this filter mark).
std::vector<VmfsFileEntry *> listedChildren(const VmfsFileEntry &directory, std::uint32_t filterId);

struct FileRow {
    std::array<std::string, 7> texts; // name, size, modified, changed, note, reference, "0"/"1"
    bool folder = false;
    bool red = false; // found files and kind-1 folders
};
FileRow fileRow(const VmfsFileEntry &entry);

// The type handed to the picture preview: the text after the first ".".
std::string previewType(const std::string &name);

struct EntryCount {
    std::uint64_t bytes = 0;
    std::uint64_t folders = 0;
    std::uint64_t files = 0;
};
// The tree's statistics count kind 3 as folders; the file list's count kinds
// 1 and 3. Both count kinds 2, 4 and 5 as files and skip other filter marks.
enum class CountRule { Tree, List };
void countEntry(const VmfsFileEntry &entry, std::uint32_t filterId, CountRule rule, EntryCount &count);
// "size: %s  Folders: %s  Files: %s" (the list's variant says "files").
std::string statisticsText(const EntryCount &count, CountRule rule);

} // namespace ks
