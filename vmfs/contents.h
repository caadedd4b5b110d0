// Reading an entry's bytes for the viewers, and copying entries out to a folder.
#pragma once

#include "jobs/job_flags.h"
#include "vmfs/addressing.h"
#include "vmfs/copy_tree.h"
#include "vmfs/volume.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ks {

// The viewers' request size.
constexpr std::uint32_t kEntryHeadSize = 2097152;

// Reads the first n bytes of an entry into a new zeroed buffer (bytes not
// read stay zero); nothing when the device cannot be opened or the
// partition is not VMFS.
std::unique_ptr<std::uint8_t[]> readEntryHead(VmfsVolume &volume, const VmfsFileEntry &entry, std::uint32_t n,
                                              const std::atomic<bool> *cancel = &jobCancel);

// Reads n bytes of an entry at offset, whatever its source, on an open
// handle; false when the read failed. Ordinary entries go through readFile,
// found files through the metafile they were found in.
bool readEntryPiece(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &entry,
                    std::uint64_t offset, std::uint8_t *destination, std::uint32_t n);

// Copies entries into the destination folder: files as files, directories
// and containers with their whole subtree. Existing names are never
// overwritten, names read from the volume never leave the folder, and
// modification times come from the entries. Every file and a summary are
// logged to volume.log.
// What is known to be empty (holes, blocks to be zeroed, found-file words
// that address nothing) is skipped with a seek and the file given its size at
// the end, unless options.dense asks for every byte to be written.
CopyOutResult copyOut(VmfsVolume &volume, const std::vector<const VmfsFileEntry *> &entries,
                      const std::filesystem::path &destination, const CopyProgress &progress = {},
                      const std::atomic<bool> *cancel = &jobCancel, const CopyOptions &options = {});

// Data or zeros at an entry's offset, whatever its source (found files too).
Piece entryPieceAt(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &entry,
                   std::uint64_t offset);

// "/Root/vm/disk.vmdk": the entry's path from its top-level container.
std::string volumePathOf(const VmfsVolume &volume, const VmfsFileEntry &entry);

// The bytes copyOut would copy for these entries (the progress total).
std::uint64_t copyTotal(const std::vector<const VmfsFileEntry *> &entries);

// "hhhh:mm:ss  remaining" for the part not done yet, from the time spent so far.
std::string formatRemaining(std::uint64_t done, std::uint64_t total, std::uint64_t elapsedMs);

} // namespace ks
