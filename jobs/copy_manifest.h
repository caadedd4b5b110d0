// Proof of a copy: SHA256SUMS and MD5SUMS in the format of sha256sum and
// md5sum, and a JSON report of every file, its source and its damage; and
// checking a copy against them later.
#pragma once

#include "base/log.h"
#include "storage/device.h"
#include "vmfs/contents.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ks {

struct CopySourceInfo {
    std::string path;       // the image, disk or assembled source
    std::string container;  // format name, empty for raw
    std::string sha256;     // hashes the container stores, where known
    std::string md5;
    std::string sha1;
};

// The files a device's bytes come from, itself first: the image or disk,
// the members of a RAID, the disks of a logical volume, the device a nested
// disk is read through; each with its container format and the digests the
// container stores. Members not open now are opened for their headers.
std::vector<CopySourceInfo> copySources(const Device &device);

struct ManifestFiles {
    std::filesystem::path sha256sums, md5sums, report;
    std::string sha256sumsDigest, reportDigest;
};

// One line of a sums file for a path relative to the folder: "HASH  path",
// or "\HASH  path" with "\\" and "\n" escaped as sha256sum writes it.
std::string sumsLine(const std::string &digest, const std::string &relativePath);

// Writes the three files into the copy's folder (never replacing an existing
// file: a taken name gets a number) and logs the SHA-256 of SHA256SUMS and of
// the report. False after logging why.
bool writeCopyManifest(const std::filesystem::path &folder, const CopyOutResult &result, const std::string &device,
                       const std::vector<CopySourceInfo> &sources, LogSink *log, ManifestFiles *written = nullptr);

struct VerifyProblem {
    std::string path;    // as listed
    std::string what;    // "changed", "missing", "unreadable: ..."
};
struct VerifyResult {
    std::uint64_t checked = 0;
    std::vector<VerifyProblem> problems;
    bool listRead = false;   // SHA256SUMS (or MD5SUMS) found and read
};

// Hashes every file SHA256SUMS (else MD5SUMS) in the folder lists and
// compares; both lists when both are there.
VerifyResult verifyCopy(const std::filesystem::path &folder, LogSink *log,
                        const std::function<void(std::uint64_t done, std::uint64_t total)> &progress = {});

} // namespace ks
