#include "storage/disks.h"


#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

namespace ks {

namespace {

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

std::string trimBlanks(std::string text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t first = 0;
    while (first < text.size() && blank(text[first]))
        ++first;
    std::size_t last = text.size();
    while (last > first && blank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

int hexDigit(char c) {
    if (c == ' ')
        return 0;
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void reportError(LogSink *sink, const std::string &text) { PostLog(sink, "error", text, kLogError); }

} // namespace

std::string decodeDescriptorString(const char *source, bool swap) {
    if (!source)
        return {};
    std::string raw(source);
    std::string out;
    bool hex = true;
    unsigned value = 0;
    int digits = 0;
    for (char ch : raw) {
        char lower = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        int digit = hexDigit(lower);
        if (digit < 0) {
            hex = false;
            break;
        }
        value = ((value << 4) | static_cast<unsigned>(digit)) & 0xFF;
        if (++digits == 2) {
            if (value != 0 && !printable(static_cast<unsigned char>(value))) {
                hex = false;
                break;
            }
            out.push_back(static_cast<char>(value));
            value = 0;
            digits = 0;
        }
    }
    if (hex) {
        // A decoded 0 byte ends the text.
        out = out.substr(0, out.find('\0'));
    } else {
        out.clear();
        for (char ch : raw) {
            if (!printable(static_cast<unsigned char>(ch))) {
                out.clear();
                break;
            }
            out.push_back(ch);
        }
    }
    if (swap && !out.empty()) {
        for (std::size_t i = 0; i + 1 < out.size(); i += 2)
            std::swap(out[i], out[i + 1]);
        if (out.size() % 2 == 1)
            out.pop_back();
    }
    return trimBlanks(out);
}

std::string identifySerial(const std::array<std::uint16_t, 256> &words) {
    std::string serial;
    for (int i = 10; i < 20; ++i) {
        serial.push_back(static_cast<char>(words[i] >> 8));
        serial.push_back(static_cast<char>(words[i] & 0xFF));
    }
    while (serial.size() > 1 && serial.back() == ' ')
        serial.pop_back();
    return serial.substr(0, serial.find('\0'));
}

std::string swappedDescriptorSerial(const std::string &raw) {
    std::string text = raw.substr(0, raw.find('\0'));
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        std::swap(text[i], text[i + 1]);
    return text;
}

std::string refineSerial(const std::optional<std::array<std::uint16_t, 256>> &identify,
                         const std::string &fallback) {
    return trimBlanks(identify ? identifySerial(*identify) : fallback);
}

Device diskDevice(const os::DiskFacts &facts, int number) {
    Device device;
    device.kind = DeviceKind::PhysicalDisk;
    device.path = facts.node;
    // The kernel hands these over in reading order, so no pair swapping.
    device.vendorId = decodeDescriptorString(facts.vendor.c_str(), false);
    device.productId = decodeDescriptorString(facts.product.c_str(), false);
    device.productRevision = decodeDescriptorString(facts.revision.c_str(), false);
    std::string decodedSerial = decodeDescriptorString(facts.serial.c_str(), false);
    device.displayName = fmt::format("{}{}{}{}{}", device.vendorId, device.productId, decodedSerial,
                                     device.productRevision, number);
    device.serial = refineSerial(std::nullopt, facts.serial);
    device.bytesPerSector = 512;
    return device;
}

namespace {

void addDisk(const std::string &name, const std::string &node, int number, os::Handle open, DeviceList &list,
             LogSink *sink) {
    os::DiskFacts facts = os::describeDisk(name, open);
    facts.node = node;
    Device device = diskDevice(facts, number);
    if (facts.sizeKnown)
        device.sizeBytes = facts.sizeBytes;
    else
        reportError(sink, fmt::format("{}: {}", node, facts.sizeError));
    if (facts.geometryKnown) {
        device.cylinders = facts.cylinders;
        device.tracksPerCylinder = facts.heads;
        device.sectorsPerTrack = facts.sectorsPerTrack;
    } else if (name.rfind("loop", 0) != 0) {
        reportError(sink, fmt::format("{}: {}", node, facts.geometryError));
    }
    list.push_back(std::move(device));
}

} // namespace

std::vector<std::string> orderDiskNames(const std::vector<os::BlockEntry> &entries) {
    auto startsWith = [](const std::string &name, const char *prefix) { return name.rfind(prefix, 0) == 0; };
    // 0 real, 1 loop, 2 other virtual, 3 no medium; -1 left out.
    auto rank = [&](const os::BlockEntry &e) {
        if (startsWith(e.name, "ram") || startsWith(e.name, "zram"))
            return -1;
        const bool loop = startsWith(e.name, "loop");
        const bool otherVirtual = startsWith(e.name, "dm-") || startsWith(e.name, "md") || startsWith(e.name, "nbd");
        if ((loop || startsWith(e.name, "nbd")) && e.sectors == 0)
            return -1; // not attached
        if (loop)
            return 1;
        if (otherVirtual)
            return 2;
        if (e.sectors == 0)
            return 3;
        return 0;
    };
    std::vector<std::pair<int, std::string>> ranked;
    for (const os::BlockEntry &e : entries)
        if (int r = rank(e); r >= 0)
            ranked.emplace_back(r, e.name);
    std::sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) {
        if (a.first != b.first)
            return a.first < b.first;
        return a.second.size() != b.second.size() ? a.second.size() < b.second.size() : a.second < b.second;
    });
    std::vector<std::string> names;
    for (auto &[r, name] : ranked)
        names.push_back(std::move(name));
    return names;
}

int enumerateDisks(DeviceList &list, LogSink *sink, EnumerationReport *report) {
    EnumerationReport local;
    std::vector<std::string> names = orderDiskNames(os::listBlockEntries());
    int number = 0;
    for (const std::string &name : names) {
        if (number >= kMaxDisks)
            break;
        ++local.listed;
        std::string node = "/dev/" + name;
        os::Handle open = os::openRead(node);
        if (open == os::kNoHandle) {
            if (errno == ENOMEDIUM)
                ++local.noMedium;
            else
                ++local.unopenable;
            ++number;
            continue;
        }
        addDisk(name, node, number, open, list, sink);
        os::close(open);
        ++local.added;
        ++number;
    }
    if (report)
        *report = local;
    return 1;
}

int openDiskPath(const std::string &node, DeviceList &list, LogSink *sink) {
    os::Handle open = os::openRead(node);
    if (open == os::kNoHandle)
        return 0;
    std::string name = node.substr(node.rfind('/') + 1);
    // The disk keeps its place in the enumeration order when it has one.
    std::vector<std::string> names = orderDiskNames(os::listBlockEntries());
    auto it = std::find(names.begin(), names.end(), name);
    int number = it == names.end() ? 0 : static_cast<int>(it - names.begin());
    addDisk(name, node, number, open, list, sink);
    os::close(open);
    return 1;
}

void applyMountNames(DeviceList &list, const std::vector<os::MountedPartition> &mounts) {
    for (const os::MountedPartition &mount : mounts) {
        std::string node = "/dev/" + mount.disk;
        for (Device &device : list) {
            if (device.kind != DeviceKind::PhysicalDisk || device.path != node)
                continue;
            for (Partition &partition : device.partitions)
                if (partition.startOffset == mount.startBytes)
                    partition.name = mount.mountPoint;
            break;
        }
    }
}

} // namespace ks
