// A VMFS volume mounted from a SOURCE of the command line.
#pragma once

#include "cli/command.h"
#include "partitions/tsk_fs.h"
#include "vmfs/volume.h"

#include <memory>
#include <string>

namespace ks::cli {

struct Mounted {
    Device *device = nullptr;
    std::unique_ptr<Partition> standalone; // a volume with no partition map around it
    VmfsVolume volume;
    // Set instead of volume when the partition holds a guest file system.
    std::unique_ptr<GuestFileSystem> guest;
};

// SOURCE is "image-or-disk" or "image-or-disk@PartitionName". Without a name
// the first VMFS partition is taken, then the first partition holding a
// guest file system, then a VMFS volume starting at byte 0. A named
// partition that is not VMFS is opened as a guest file system. With
// scanDeleted the deleted-file scan runs after a VMFS mount, so
// /Extra Found Files can be reached. False after reporting why.
bool mountSource(Context &context, const std::string &source, Mounted &m, bool scanDeleted = false);

// "OUTER!/Root/folder/disk.vmdk": a file of the VMFS volume of OUTER (any
// source, nested ones too, with @PartitionN where needed); on a guest file
// system, "OUTER!/images/disk.vmdk" with the guest's own path.
bool isNestedSource(const std::string &source);
// Opens it as a device (a descriptor with its extents and parents), analyses
// it and appends it to the context's devices; nullptr after reporting why.
Device *openNestedSource(Context &context, const std::string &source);

} // namespace ks::cli
