// DDF metadata and the RAID detection it drives. The input's parts (split
// at "\n=====\n", up to four) are members, an empty part an absent one.
// Before reading, every CRC the member's headers lead to is made right
// (headers, PD and VD tables, PD data, config records), so mutations reach
// the fields behind the CRCs instead of stopping at them. Each member is
// probed from memory, then the set is detected from files.
#include "jobs/raid_detection.h"
#include "raid/ddf_metadata.h"
#include "raid/detect.h"
#include "support.h"

#include <algorithm>
#include <fstream>

namespace {

std::uint32_t be32(const std::vector<std::uint8_t> &b, std::size_t at) {
    return at + 4 <= b.size() ? (std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
                                 std::uint32_t{b[at + 2]} << 8 | b[at + 3])
                              : 0;
}

std::uint16_t be16(const std::vector<std::uint8_t> &b, std::size_t at) {
    return at + 2 <= b.size() ? static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]) : 0;
}

std::uint64_t be64(const std::vector<std::uint8_t> &b, std::size_t at) {
    return std::uint64_t{be32(b, at)} << 32 | be32(b, at + 4);
}

void seal(std::vector<std::uint8_t> &b, std::uint64_t at, std::uint64_t length) {
    if (at > b.size() || length < 8 || length > b.size() - at)
        return;
    const std::uint32_t crc = ks::ddfCrc(b.data() + at, static_cast<std::size_t>(length));
    for (int i = 0; i < 4; ++i)
        b[static_cast<std::size_t>(at) + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

// Every block that starts with the DDF signature is sealed as a header,
// with the sections its two header LBAs lead to: the anchor may sit
// anywhere near the end, or be missing. Blocks are 4096 bytes where the
// last 4096-byte block starts with the signature and the last 512-byte one
// does not.
void sealMember(std::vector<std::uint8_t> &b) {
    const bool large = b.size() >= 3 * 4096 && b.size() % 4096 == 0 && be32(b, b.size() - 4096) == ks::kDdfSignature &&
                       be32(b, b.size() - 512) != ks::kDdfSignature;
    {
        const std::size_t blockBytes = large ? 4096 : 512;
        const std::uint64_t blocks = b.size() / blockBytes;
        if (blocks < 3)
            return;
        for (std::uint64_t k = 0; k < blocks; ++k) {
            const auto header = static_cast<std::size_t>(k * blockBytes);
            if (be32(b, header) != ks::kDdfSignature)
                continue;
            for (std::size_t place : {std::size_t{0x60}, std::size_t{0x68}}) {
                const std::uint64_t lba = be64(b, header + place);
                if (lba >= blocks || lba == k)
                    continue;
                const auto h = static_cast<std::size_t>(lba * blockBytes);
                const std::uint64_t recordBytes = std::uint64_t{be16(b, h + 0x86)} * blockBytes;
                auto section = [&](int s, std::uint64_t &at, std::uint64_t &length) {
                    at = (lba + be32(b, h + 0xC0 + 8 * static_cast<std::size_t>(s))) * blockBytes;
                    length = std::uint64_t{be32(b, h + 0xC4 + 8 * static_cast<std::size_t>(s))} * blockBytes;
                };
                std::uint64_t at = 0, length = 0;
                for (int s : {1, 2}) {
                    section(s, at, length);
                    seal(b, at, length);
                }
                section(4, at, length);
                seal(b, at, blockBytes);
                section(3, at, length);
                if (recordBytes >= blockBytes)
                    for (std::uint64_t r = 0; r + recordBytes <= length && at + r < b.size(); r += recordBytes)
                        if (be32(b, static_cast<std::size_t>(at + r)) == 0xEEEEEEEE)
                            seal(b, at + r, recordBytes);
                if (be32(b, h) == ks::kDdfSignature)
                    seal(b, h, blockBytes);
            }
            seal(b, header, blockBytes);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string_view> parts = ks::fuzz::splitParts(data, size);
    parts.resize(std::min<std::size_t>(parts.size(), 4));
    std::vector<ks::RaidMemberInput> members;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::vector<std::uint8_t> bytes = ks::fuzz::bytesOf(parts[k]);
        sealMember(bytes);
        {
            ks::Device device = ks::fuzz::memoryDevice(bytes);
            ks::OpenDevice open(device);
            if (open.ok())
                ks::probeDdf(open.handle(), device.sizeBytes);
        }
        ks::RaidMemberInput member;
        member.path = (ks::fuzz::scratchFolder() / ("ddf" + std::to_string(k))).string();
        member.size = static_cast<std::int64_t>(bytes.size());
        member.missing = bytes.empty();
        std::ofstream out(member.path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        members.push_back(std::move(member));
    }
    if (members.size() < 2)
        return 0;
    ks::RaidDetectOptions options;
    options.firstWindow = 64 << 10;
    options.maxWindow = 64 << 10;
    options.validations = 2;
    const std::atomic<bool> cancel{false};
    ks::fuzz::NullLog log;
    const ks::RaidDetection found = ks::detectRaid(members, ks::validateAssembledRaid, options, {}, &log, cancel);
    for (const ks::RaidCandidate &candidate : found.candidates) {
        ks::describeCandidate(candidate);
        ks::candidateMembers(candidate, members);
    }
    return 0;
}
