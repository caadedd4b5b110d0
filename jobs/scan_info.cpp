/*
 * Saves a device's partition records in a small file of XORed UTF-16LE text and reads them back.
 * The file is "ENY;<key>;DNE" under a fixed header key, then "TAP;", the records and "DNE" under
 * the body key named in the header. readScanInfo checks the header and leaves each block to
 * parseRecords, which adds the records the device does not hold yet. New records go to the end of
 * device.partitions, and readVolumeVersions relies on that to fill in the versions of just those.
 */
#include "jobs/scan_info.h"

#include "base/format.h"
#include "storage/platform.h"
#include "vmfs/partition_search.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <random>
#include <vector>

namespace ks {

namespace {

// The bytes of one read in parseRecords. A single record must fit in it, since a read without one
// complete record ends the parsing.
constexpr std::size_t kChunk = 1048576;

std::string utf16Xor(const std::string &text, std::uint8_t key) {
    std::u16string units = Utf8ToUtf16(text);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units) {
        // Low byte first, whatever the machine's own order: 'A' (0x41) under key 0x80 becomes C1
        // 80.
        bytes.push_back(static_cast<char>((unit & 0xFF) ^ key));
        bytes.push_back(static_cast<char>((unit >> 8) ^ key));
    }
    return bytes;
}

// Decodes XORed UTF-16LE bytes into code units (a lone trailing byte is dropped).
std::u16string decodeXor(const std::vector<std::uint8_t> &bytes, std::size_t n, std::uint8_t key) {
    std::u16string text;
    text.reserve(n / 2);
    for (std::size_t i = 0; i + 1 < n; i += 2)
        text.push_back(static_cast<char16_t>((bytes[i] ^ key) | ((bytes[i + 1] ^ key) << 8)));
    return text;
}

// Reads up to n bytes at offset; missing bytes read as zero. Returns the count read.
std::size_t readAt(os::Handle in, std::uint64_t offset, std::vector<std::uint8_t> &buffer, std::size_t n) {
    // Also clears what an earlier read left, so the bytes past a short read are zero.
    buffer.assign(n, 0);
    if (offset > static_cast<std::uint64_t>(INT64_MAX))
        return 0;
    std::int64_t got = os::readAt(in, buffer.data(), static_cast<std::uint32_t>(n), static_cast<std::int64_t>(offset));
    return got < 0 ? 0 : static_cast<std::size_t>(got);
}

bool startsWith(const std::u16string &text, std::size_t at, const char16_t *word) {
    // The length is tested before each unit, so a word cut off by the text's end is a mismatch and
    // not a read past it.
    for (std::size_t i = 0; word[i]; ++i)
        if (at + i >= text.size() || text[at + i] != word[i])
            return false;
    return true;
}

std::string narrow(const std::u16string &text) { return Utf16ToUtf8(text); }

// Text without leading digits gives 0, so a damaged number does not stop the reading.
std::int64_t toInt64(const std::string &text) { return std::strtoll(text.c_str(), nullptr, 10); }
std::uint32_t toUint32(const std::string &text) {
    return static_cast<std::uint32_t>(std::strtoull(text.c_str(), nullptr, 10));
}

// Needs all 16 fields, in the order scanInfoRecord writes them. The two must change together, or
// saved files no longer read back.
Partition fromFields(const std::vector<std::string> &f) {
    Partition p;
    p.devicePath = f[0];
    p.name = f[1];
    p.label = f[2];
    p.fsName = f[3];
    p.reserved = static_cast<std::uint8_t>(toInt64(f[4]));
    p.origin = static_cast<std::uint8_t>(toInt64(f[5]));
    p.fsValueA = toUint32(f[6]);
    p.blockSize = toUint32(f[7]);
    p.fsValueB = toUint32(f[8]);
    p.sectorSize = toUint32(f[9]);
    p.fsValueC = toUint32(f[10]);
    p.fsOffsetA = toInt64(f[11]);
    p.startOffset = toInt64(f[12]);
    p.sizeBytes = toInt64(f[13]);
    p.fsOffsetB = toInt64(f[14]);
    p.fsOffsetC = toInt64(f[15]);
    return p;
}

// fsVersion is left out on purpose: the file does not hold it, so comparing it would make a record
// read a second time look new once the first copy has its version.
bool samePartition(const Partition &a, const Partition &b) {
    return a.devicePath == b.devicePath && a.name == b.name && a.label == b.label && a.fsName == b.fsName &&
           a.reserved == b.reserved && a.origin == b.origin && a.fsValueA == b.fsValueA &&
           a.blockSize == b.blockSize && a.fsValueB == b.fsValueB && a.sectorSize == b.sectorSize &&
           a.fsValueC == b.fsValueC && a.fsOffsetA == b.fsOffsetA && a.startOffset == b.startOffset &&
           a.sizeBytes == b.sizeBytes && a.fsOffsetB == b.fsOffsetB && a.fsOffsetC == b.fsOffsetC;
}

// Appends the record unless the device has an exact duplicate; 1 when added.
int addUnlessKnown(Device &device, const Partition &record) {
    for (const Partition &q : device.partitions)
        if (samePartition(record, q))
            return 0;
    device.partitions.push_back(record);
    return 1;
}

// Parses records from position, chunk by chunk; true when the block ended
// with "DNE". Advances position past what was taken.
bool parseRecords(os::Handle in, std::uint64_t &position, std::uint8_t key, Device &device, int &added) {
    std::vector<std::uint8_t> bytes;
    for (;;) {
        std::size_t got = readAt(in, position, bytes, kChunk);
        std::u16string text = decodeXor(bytes, got, key);
        // Reached by a block without records, and when the chunk before ended ahead of the mark or
        // inside it. Three units are 6 bytes.
        if (startsWith(text, 0, u"DNE")) {
            position += 6;
            return true;
        }
        std::size_t at = 0;
        int taken = 0;
        for (;;) {
            std::vector<std::string> fields;
            // cursor runs ahead through one record, while at moves on only when all 16 fields are
            // there. A record cut by the chunk's end is therefore read again, whole, from the
            // start of the next chunk.
            std::size_t cursor = at;
            while (fields.size() < 16) {
                std::size_t end = text.find(u';', cursor);
                if (end == std::u16string::npos)
                    break;
                fields.push_back(narrow(text.substr(cursor, end - cursor)));
                cursor = end + 1;
            }
            if (fields.size() < 16)
                break; // cut by the chunk's end, or no more separators
            added += addUnlessKnown(device, fromFields(fields));
            ++taken;
            at = cursor;
            if (startsWith(text, at, u"DNE")) {
                // From units to bytes: with at = 100 the position moves by 206, just past the
                // mark.
                position += 2 * (at + 3);
                return true;
            }
        }
        // Without a complete record the position would stay the same and the loop would never end.
        if (taken == 0)
            return false;
        position += 2 * at;
    }
}

} // namespace

std::string scanInfoRecord(const Partition &p) {
    // Fields are not escaped: a ';' inside a text (a label read from a damaged
    // volume) would shift every later field and end the file's block early,
    // so it is written as ','.
    auto text = [](std::string t) {
        std::replace(t.begin(), t.end(), ';', ',');
        return t;
    };
    // The last field needs its ';' too, because parseRecords takes a field only when it finds the
    // separator after it.
    return fmt::format("{};{};{};{};{};{};{};{};{};{};{};{};{};{};{};{};", text(p.devicePath), text(p.name),
                       text(p.label), text(p.fsName),
                       static_cast<int>(p.reserved), static_cast<int>(p.origin), p.fsValueA, p.blockSize,
                       p.fsValueB, p.sectorSize, p.fsValueC, p.fsOffsetA, p.startOffset, p.sizeBytes,
                       p.fsOffsetB, p.fsOffsetC);
}

std::string encodeScanInfo(const Device &device, std::uint8_t bodyKey) {
    // The body key stands in the header as decimal text: for 130 it is "ENY;130;DNE".
    std::string bytes = utf16Xor(fmt::format("ENY;{};DNE", static_cast<int>(bodyKey)), kScanInfoHeaderKey);
    bytes += utf16Xor("TAP;", bodyKey);
    for (const Partition &p : device.partitions)
        if (p.origin != 0)
            bytes += utf16Xor(scanInfoRecord(p), bodyKey);
    bytes += utf16Xor("DNE", bodyKey);
    return bytes;
}

std::uint8_t chooseBodyKey() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The second bounds the random part and must not be 0, as it is the divisor below. At second
    // 30 the key lies between 128 and 157.
    unsigned second = local.tm_sec == 0 ? 15u : static_cast<unsigned>(local.tm_sec);
    thread_local std::mt19937 random(std::random_device{}());
    return static_cast<std::uint8_t>(128 + random() % second);
}

int writeScanInfo(const Device &device, const std::string &path, LogSink *log, const SourceSet &sources,
                  OutputMode mode) {
    std::string why;
    // The key is drawn anew for each write, so two saves of an unchanged device can differ in
    // their bytes.
    if (!writeSmallFile(path, encodeScanInfo(device, chooseBodyKey()), sources, mode, &why)) {
        PostLogName(log, "error", path, kLogError);
        PostLog(log, "error", fmt::format("Save: {} is not written: {}", path, why), kLogError);
        return 0;
    }
    return 1;
}

// The file keeps no file-system version: a VMFS record read back takes it
// from its volume's header, where the device holds one (no line when not).
void readVolumeVersions(Device &device, std::size_t from) {
    auto lacksVersion = [](const Partition &p) { return p.fsName == "VMFS" && p.fsVersion.empty() && p.startOffset >= 0; };
    // The device is opened only if a new record needs a version. An empty path, as in
    // readScanInfoRecords, means there is no device to read.
    if (device.path.empty() || from >= device.partitions.size() ||
        std::none_of(device.partitions.begin() + static_cast<std::ptrdiff_t>(from), device.partitions.end(), lacksVersion))
        return;
    OpenDevice open(device);
    if (!open.ok())
        return;
    const std::size_t sector = device.bytesPerSector > 0 ? static_cast<std::size_t>(device.bytesPerSector) : 512;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = from; i < device.partitions.size(); ++i) {
        Partition &p = device.partitions[i];
        LvmHeader header;
        if (lacksVersion(p) && readVolumeHeader(open.handle(), p.startOffset, sector, header, bytes))
            p.fsVersion = vmfsVersionName(header.version);
    }
}

int readScanInfo(const std::string &path, Device &device, LogSink *log, std::string *problem) {
    std::string why;
    os::Handle in = os::openRead(path, &why);
    if (in == os::kNoHandle) {
        PostLogName(log, "error", path, kLogError);
        if (problem)
            *problem = why;
        return 0;
    }
    // Closes the file on every return below.
    struct Closer {
        os::Handle handle;
        ~Closer() { os::close(handle); }
    } closer{in};
    // Set before the header checks, so their early returns leave this text; it is cleared once the
    // header is accepted.
    if (problem)
        *problem = "not a scan-information file";
    const std::size_t sector = device.bytesPerSector > 0 ? static_cast<std::size_t>(device.bytesPerSector) : 512;
    std::vector<std::uint8_t> bytes;
    // The header must lie within the first sector; a separator further on is not found and the
    // file is refused.
    std::size_t got = readAt(in, 0, bytes, sector);
    std::u16string header = decodeXor(bytes, got, kScanInfoHeaderKey);
    if (!startsWith(header, 0, u"ENY;"))
        return 0;
    std::size_t separator = header.find(u';', 4);
    if (separator == std::u16string::npos || !startsWith(header, separator + 1, u"DNE"))
        return 0;
    std::string keyText = narrow(header.substr(4, separator - 4));
    auto bodyKey = static_cast<std::uint8_t>(std::strtol(keyText.c_str(), nullptr, 10));
    // The bytes of the header: in "ENY;130;DNE" the separator is unit 7, so the body starts at 2 *
    // 11 = 22.
    std::uint64_t position = 2 * (separator + 1 + 3);
    if (problem)
        problem->clear();

    int added = 0;
    bool ended = false;
    for (;;) {
        got = readAt(in, position, bytes, sector);
        // Decodes the zeros past a short read as well. A zero pair becomes the key in both halves,
        // which never equals 'T', so the loop stops at the file's end.
        std::u16string block = decodeXor(bytes, bytes.size(), bodyKey);
        if (!startsWith(block, 0, u"TAP"))
            break;
        // "TAP;" is four units of 2 bytes. Several blocks may follow each other, each with its own
        // mark.
        position += 8;
        // Each pass moves on by at least "TAP;", so the loop ends at the file's end.
        ended = parseRecords(in, position, bodyKey, device, added);
    }
    // Also the case when no block was found. Records taken before the cut stay in the device and
    // are counted.
    if (!ended) {
        PostLogName(log, "error", path, kLogError);
        if (problem)
            *problem = "the records are missing or cut short";
    }
    readVolumeVersions(device, device.partitions.size() - static_cast<std::size_t>(added));
    return added;
}

std::vector<Partition> readScanInfoRecords(const std::string &path, LogSink *log, std::string *problem) {
    // Has no path, so versions are not looked up here; addRecordsFoundOn does that once the
    // records reach their device.
    Device scratch;
    scratch.bytesPerSector = 512;
    readScanInfo(path, scratch, log, problem);
    return std::move(scratch.partitions);
}

bool foundOnDevice(const Partition &record, const Device &device) {
    // Equal paths settle it at once; sameFile is asked only when the texts differ.
    return !record.devicePath.empty() &&
           (record.devicePath == device.path || os::sameFile(record.devicePath, device.path));
}

int addRecordsFoundOn(Device &device, const std::vector<Partition> &records) {
    int added = 0;
    bool found = false;
    for (const Partition &record : records) {
        if (!foundOnDevice(record, device))
            continue;
        found = true;
        added += addUnlessKnown(device, record);
    }
    readVolumeVersions(device, device.partitions.size() - static_cast<std::size_t>(added));
    // -1 means that no record belongs to this device, 0 that it already had all of those that do.
    return found ? added : -1;
}

} // namespace ks
