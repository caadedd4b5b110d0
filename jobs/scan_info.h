// The scan-information file (".ksscn"): the found partitions of one device.
//
// Text in UTF-16LE without byte-order mark, in two XORed parts:
//   header  "ENY;<body key>;DNE"               XOR kScanInfoHeaderKey
//   body    "TAP;" record... "DNE"             XOR body key (128..186)
// A record is the 16 Partition fields in declaration order, each followed
// by ';'. Several "TAP;"..."DNE" blocks may follow one another.
#pragma once

#include "base/log.h"
#include "storage/device.h"
#include "storage/output.h"

#include <string>
#include <vector>

namespace ks {

// Fixed for the format: every file ever written uses it.
constexpr std::uint8_t kScanInfoHeaderKey = 0x6B;

// One record's text, fields in declaration order, each ended by ';'.
std::string scanInfoRecord(const Partition &partition);

// The bytes of a file holding the device's partitions whose origin is not 0.
std::string encodeScanInfo(const Device &device, std::uint8_t bodyKey);

// The body key of a save: 128 plus a random number modulo the local clock's
// second (15 when the second is 0).
std::uint8_t chooseBodyKey();

// Writes the file through a staged output (never onto a source, an existing
// file only in Replace mode); a refusal or failure is a log line for the
// path with the reason. Returns 1 on success.
int writeScanInfo(const Device &device, const std::string &path, LogSink *log, const SourceSet &sources,
                  OutputMode mode);

// Appends the file's partitions to the device (dropping exact duplicates).
// Returns the number of partitions added; failures are log lines for the
// path. problem, when given, says why the file gave nothing usable ("not a
// disk or image file" for a pipe or folder, "not a scan-information file"
// for one without the header, damaged records), and is empty otherwise.
int readScanInfo(const std::string &path, Device &device, LogSink *log, std::string *problem = nullptr);

// The file's records as they are, for devices opened later; problem as for
// readScanInfo.
std::vector<Partition> readScanInfoRecords(const std::string &path, LogSink *log, std::string *problem = nullptr);

// True when the record was found on this device: the device path it carries
// is the device's own path, or names the same file or device node.
bool foundOnDevice(const Partition &record, const Device &device);

// Appends the records found on this device (dropping exact duplicates of
// its partitions). Returns the number added, or -1 when none of the records
// was found on it.
int addRecordsFoundOn(Device &device, const std::vector<Partition> &records);

} // namespace ks
