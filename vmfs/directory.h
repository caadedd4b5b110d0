// Directories: the tree of entries under "Root" and the "Metafiles" container.
#pragma once

#include "vmfs/volume.h"

namespace ks {

// Deepest directory nesting followed; real volumes stay far below it.
constexpr int kMaxDirectoryDepth = 256;

// Lists a directory stored as an array of 140-byte records (the older
// layout and VMFS5), in pieces of 100 records; a free record ends its piece.
void listRecordDirectory(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &directory,
                         const DirectoryVisitor &visit);

// The same records as VMFS5 keeps them: a record with descriptor address 0
// is free and skipped, and the records after it are still read.
void listRecordDirectory5(VmfsVolume &volume, const DeviceHandle &handle, const VmfsFileEntry &directory,
                          const DirectoryVisitor &visit);

// Reads directory's records, adding every child to volume.entries and to
// directory.children, descending into subdirectories.
void readDirectory(VmfsVolume &volume, const DeviceHandle &handle, VmfsFileEntry &directory);

// Builds and inserts "Root" (key 4); nothing when the root descriptor is
// unreadable or lacks the descriptor magic.
void buildRoot(VmfsVolume &volume, const DeviceHandle &handle);

// VMFS5 names .pb2.sf's descriptor in the information record: takes it
// from there when no directory named it.
void takeRecordedPb2(VmfsVolume &volume, const DeviceHandle &handle);

// Builds and inserts "Metafiles" (key 0) over every metafile not yet linked.
void buildMetafiles(VmfsVolume &volume);

} // namespace ks
