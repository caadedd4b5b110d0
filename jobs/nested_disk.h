// A file of a mounted VMFS volume or of a guest file system opened as a disk
// of its own: a flat or sparse virtual disk, or any file read as raw bytes.
#pragma once

#include "partitions/tsk_fs.h"
#include "storage/device.h"
#include "vmfs/volume.h"

#include <memory>
#include <optional>
#include <string>

namespace ks {

// The disk's name, written as a nested source of the command line:
// "OUTER@PartitionN!/Root/vm/vm.vmdk".
std::string nestedDiskName(const Device &outer, const Partition &partition, const std::string &volumePath);

// Opens the file at volumePath as a device named name and analyses its
// partitions. The device keeps the volume alive and reads through the
// volume's device (readsThrough), which must outlive it. Nothing, with why
// set, when the file or its extents cannot be opened.
std::optional<Device> openNestedDisk(std::shared_ptr<VmfsVolume> volume, const std::string &volumePath,
                                     const std::string &name, std::string &why);

// The same for a file of a guest file system ("/images/disk.vmdk"; its
// extents and parents in the same folder). The device keeps the file system
// alive and reads through fsDevice, the device the file system lies on,
// which must outlive it.
std::optional<Device> openGuestDisk(std::shared_ptr<GuestFileSystem> fs, const Device &fsDevice,
                                    const std::string &guestPath, const std::string &name, std::string &why);

} // namespace ks
