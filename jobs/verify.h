// Reading a container's whole media and comparing it with the digests the
// container stores (EWF keeps MD5 and often SHA-1).
#pragma once

#include "jobs/progress.h"
#include "storage/device.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace ks {

struct HashCheck {
    std::string name;     // "MD5", "SHA1"
    std::string stored;   // lower-case hex
    std::string computed; // of the bytes read (unreadable bytes count as zeros)
    bool matches() const { return !stored.empty() && stored == computed; }
};

struct ByteRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::string why; // read errors only
};

struct VerifyReport {
    // Damaged: the digests match, yet stored checksums of some chunks failed.
    enum class Verdict { Verified, Mismatch, Damaged, Unreadable, NothingStored, Cancelled };
    std::int64_t mediaBytes = 0;
    std::vector<HashCheck> hashes;  // the stored ones, or MD5 and SHA1 computed when none is stored
    std::vector<ByteRange> readErrors;
    std::vector<ByteRange> damaged; // chunks whose stored checksum failed
    bool cancelled = false;
    Verdict verdict() const;
};

// Reads the media from start to end in 4 MiB pieces; progress runs over MiB
// read. A sector that cannot be read is recorded with its offset and hashed
// as zeros, and the read goes on with the next sector; unreadable sectors
// that follow each other make one range.
VerifyReport verifyDevice(const Device &device, const JobProgress &progress, const std::atomic<bool> &cancel);

// The verdict in words: "Verified", "Nothing stored to compare with", or why
// verification failed; empty for a cancelled run.
std::string verdictText(const VerifyReport &report);

struct VerifyLine {
    std::string text;
    std::uint8_t level; // a LogLevel
};
// The report for the log: each digest (stored, computed, match or
// MISMATCH), each read error and checksum error with its offset, then the
// verdict. Nothing for a cancelled run.
std::vector<VerifyLine> verifyLines(const VerifyReport &report);

} // namespace ks
