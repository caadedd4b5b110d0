// VMFS6 (information record major 24) in the engine: its layout, the checks
// its information record must pass, and its resource-file headers.
#pragma once

#include "vmfs/layout.h"
#include "vmfs/volume.h"

#include <string>

namespace ks {

extern const Layout kLayout6;

// Empty when the engine can read a VMFS6 volume with this record; otherwise
// why not, naming the value and what was expected.
std::string vmfs6InfoProblem(const FsInfo &info);

// Large file blocks: the small block size shifted by the record's shift.
std::uint64_t largeBlockSize(const VmfsVolume &volume);

// Decodes a resource metafile's header for the volume's layout; on VMFS6
// checks its rfmd header and logs what is wrong. False when the header
// cannot locate the metafile's resources.
bool decodeResourceHeaderFor(VmfsVolume &volume, ByteView bytes, const std::string &name, ResourceHeader &header);

// Installs .fdc.sf and .sbc.sf from their descriptors at fixed slots of the
// first descriptor cluster, before any directory is read (a directory may
// live in sub-blocks, and its descriptors anywhere in .fdc.sf).
void loadSystemFiles6(VmfsVolume &volume, const DeviceHandle &handle);

} // namespace ks
