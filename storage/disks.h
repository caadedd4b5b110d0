// The machine's physical disks: enumeration and the identification strings.
#pragma once

#include "base/log.h"
#include "storage/device.h"
#include "storage/platform.h"

#include <array>
#include <optional>
#include <string>

namespace ks {

constexpr int kMaxDisks = 16;

struct EnumerationReport {
    int listed = 0;     // disks the kernel lists
    int added = 0;      // disks appended to the list
    int unopenable = 0; // disks skipped because they could not be opened
    int noMedium = 0;   // drives that hold no medium (an empty optical or card reader)
};

// Appends one kind 0 device per whole disk that can be opened (at most 16, in
// a stable order), not yet analysed. Query failures go to the sink.
int enumerateDisks(DeviceList &list, LogSink *sink, EnumerationReport *report = nullptr);

// The order disks are listed and counted in: real disks first (shorter names
// first, so sdz comes before sdaa), then attached loop devices (images a
// technician attached), then other virtual devices (device-mapper, md, nbd),
// then removable drives with no medium. RAM disks, zram and unattached loop
// and nbd devices are left out. The 16-disk limit counts in this order, so
// virtual devices never push a real disk out.
std::vector<std::string> orderDiskNames(const std::vector<os::BlockEntry> &entries);

// Builds and appends the kind 0 device of one block-device node (for a source
// named on the command line), not yet analysed; 0 when it cannot be opened.
int openDiskPath(const std::string &node, DeviceList &list, LogSink *sink);

// A device built from what the kernel tells of a disk (not yet analysed).
Device diskDevice(const os::DiskFacts &facts, int number);

// Decodes an identification string: pairs of hexadecimal digits (a blank is a
// 0 digit) become the bytes they encode as long as each is 0 or printable;
// otherwise the printable source is copied (a non-printable character empties
// it). With swap, every pair of bytes is exchanged (an odd last byte trades
// places with the terminator and is lost). Blanks are trimmed.
std::string decodeDescriptorString(const char *source, bool swap);

// Serial number in words 10 to 19 of ATA IDENTIFY data: each word's high
// byte, then its low byte; trailing blanks removed (never the first character).
std::string identifySerial(const std::array<std::uint16_t, 256> &words);

// Serial kept in a storage descriptor, with every pair of characters exchanged.
std::string swappedDescriptorSerial(const std::string &raw);

// The serial that replaces the decoded one: IDENTIFY data when the drive
// answered, else the given fallback; blanks trimmed on both sides.
std::string refineSerial(const std::optional<std::array<std::uint16_t, 256>> &identify,
                         const std::string &fallback);

// Gives every partition that starts where a mounted file system starts the
// mount point as its name. Only the first device on that disk is examined.
void applyMountNames(DeviceList &list, const std::vector<os::MountedPartition> &mounts);

} // namespace ks
