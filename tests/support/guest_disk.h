// Guest disks made by the real tools: an MBR with one partition at 1 MiB
// holding NTFS (mkntfs, ntfscp), ext2/3/4 (mkfs.ext* -d), FAT32 (mkfs.vfat,
// mmd, mcopy), ISO 9660 (xorriso, Rock Ridge and Joliet names) or UFS1
// (makefs), filled with
// the files given; or an empty, labelled exFAT (mkfs.exfat) or HFS (hformat)
// volume, as no Debian tool fills those without mounting them.
#pragma once

#include "temp_image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ks::test {

enum class GuestKind { Ntfs, Ext4, Fat32, Ext2, Ext3, ExFat, Iso9660, Hfs, Ufs1 };

struct GuestFile {
    std::string path;                 // "a.txt", "docs/b.txt" (NTFS: top level only)
    std::vector<std::uint8_t> bytes;
    std::string stream;               // NTFS: written as the named stream path:stream
    bool deleted = false;             // FAT32, ext4: written, then deleted (top level)
};

// The partition's first byte on the disk.
constexpr std::uint64_t kGuestPartitionStart = 1 << 20;

// Writes dir/name; false with the tools' output in log when a tool fails.
bool makeGuestDisk(const TempDir &dir, const std::string &name, GuestKind kind, const std::vector<GuestFile> &files,
                   std::string *log);

// A file set with small, odd-sized, multi-block and nested files (and an
// NTFS stream), contents following from the kind.
std::vector<GuestFile> guestFiles(GuestKind kind);

// Whether the tools for the kind are installed.
bool haveGuestTools(GuestKind kind);

const char *guestKindName(GuestKind kind);

} // namespace ks::test
