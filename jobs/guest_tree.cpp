/*
 * Turns guest entries into display texts and totals. The row builder works on one entry alone,
 * while counting descends recursively through the file system, sharing one total and one set of
 * visited folder inodes across all the selected entries.
 */
#include "jobs/guest_tree.h"

#include "base/format.h"

#include <fmt/format.h>
#include <set>

namespace ks {

namespace {

// Deeper folders are not followed: a damaged folder may name an ancestor
// under another inode.
constexpr int kMaxDepth = 256;

void countInto(GuestFileSystem &fs, const GuestEntry &entry, int depth, EntryCount &count,
               std::set<std::uint64_t> &seen) {
    // Files bypass the seen set, so a file with two names counts twice, bytes included.
    if (!entry.folder) {
        ++count.files;
        count.bytes += entry.size;
        return;
    }
    // Refusing an inode already visited ends cycles and keeps a folder reached by two ways from
    // being counted again.
    if (!seen.insert(entry.inode).second)
        return;
    ++count.folders;
    // A folder at the limit is itself counted, but its contents are not; likewise one whose
    // listing fails counts as a folder with nothing below.
    if (depth >= kMaxDepth)
        return;
    if (auto listing = fs.list(entry))
        for (const GuestEntry &child : listing->entries)
            countInto(fs, child, depth + 1, count, seen);
}

} // namespace

std::string guestTimeText(std::int64_t seconds) {
    // The upper bound protects the cast: a larger value would lose its high bits and show a wrong
    // date.
    return seconds > 0 && seconds <= 0xFFFFFFFFll ? FormatTime(static_cast<std::uint32_t>(seconds)) : "";
}

FileRow guestFileRow(const GuestEntry &entry, const std::string &reference) {
    FileRow row;
    row.folder = entry.folder;
    row.red = entry.deleted;
    std::string note = entry.stream ? "stream" : "";
    if (!entry.metaError.empty())
        note = note.empty() ? "unreadable" : "unreadable " + note;
    // Words are put in front one after another, so an entry with all three marks reads "deleted
    // unreadable stream".
    if (entry.deleted)
        note = note.empty() ? "deleted" : "deleted " + note;
    // A name whose metadata was lost has no known size: blank, not 0.
    const std::string size = entry.metaError.empty() ? fmt::format("{}", entry.size) : "";
    row.texts = {entry.name, size, guestTimeText(entry.modifyTime),
                 guestTimeText(entry.changeTime), note, reference, entry.folder ? "0" : "1"};
    return row;
}

EntryCount countGuestEntries(GuestFileSystem &fs, const std::vector<GuestEntry> &entries) {
    EntryCount count;
    // One set for the whole selection: a folder picked together with its parent is counted once,
    // whichever comes first.
    std::set<std::uint64_t> seen;
    for (const GuestEntry &entry : entries)
        countInto(fs, entry, 0, count, seen);
    return count;
}

} // namespace ks
