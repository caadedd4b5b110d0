// RAID detection from its members' bytes: md superblocks and the DDF anchor
// on each member, then the scoring of every layout against the contents and
// the validation of the best candidates (partition map, VMFS mount). The
// input's parts (split at "\n=====\n") are the members, up to six; an empty
// part is a member given as absent. Members are opened by name, so they are
// written into a folder made once per process.
#include "jobs/raid_detection.h"
#include "raid/detect.h"
#include "support.h"

#include <filesystem>
#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string_view> parts = ks::fuzz::splitParts(data, size);
    if (parts.size() < 2)
        return 0;
    parts.resize(std::min<std::size_t>(parts.size(), 6));
    std::vector<ks::RaidMemberInput> members;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        ks::RaidMemberInput member;
        member.path = (ks::fuzz::scratchFolder() / ("member" + std::to_string(k))).string();
        member.size = static_cast<std::int64_t>(parts[k].size());
        member.missing = parts[k].empty();
        std::ofstream out(member.path, std::ios::binary | std::ios::trunc);
        out.write(parts[k].data(), static_cast<std::streamsize>(parts[k].size()));
        members.push_back(std::move(member));
    }
    ks::RaidDetectOptions options;
    options.firstWindow = 64 << 10;
    options.maxWindow = 256 << 10;
    options.validations = 3;
    const std::atomic<bool> cancel{false};
    ks::RaidDetection found = ks::detectRaid(members, ks::validateAssembledRaid, options, {}, nullptr, cancel);
    for (const ks::RaidCandidate &candidate : found.candidates) {
        ks::describeCandidate(candidate);
        ks::candidateMembers(candidate, members);
    }
    return 0;
}
