/*
 * Turns the RAID form's texts and member rows into an assembled and analysed device.
 * buildRaidFromForm converts the stripe index, the member start and the rows, then hands them to
 * assembleRaid, which builds the map, opens the device and looks for partitions. regenerateLayout
 * fills the form's table beforehand, and typeIntoCell is the rule for changing one cell by hand.
 */
#include "jobs/raid_assembly.h"

#include "jobs/region.h"
#include "partitions/analyse.h"
#include "raid/stripe_map.h"

#include <cctype>
#include <ctime>
#include <fmt/format.h>

namespace ks {

int assembleRaid(Device &raid, const std::vector<RaidMemberInput> &members, const LayoutTable &table,
                 std::uint32_t stripeSize, std::int64_t memberStart, LogSink *log, std::int64_t statedSize) {
    // Comes first, so nothing of an earlier set stays behind when the build fails.
    resetDevice(raid);
    std::string why;
    if (!buildRaid(raid, members, table, stripeSize, memberStart, &why)) {
        PostLogFixed(log, "error", 0, kLogError);
        PostLog(log, "error", why, kLogError);
        return 0;
    }
    if (statedSize > 0 && !limitRaidSize(raid, statedSize))
        PostLog(log, "warning",
                fmt::format("the set's stated size of {} bytes is more than its members hold ({} bytes): the members' "
                            "size is used",
                            statedSize, raid.sizeBytes),
                kLogWarning);
    DeviceHandle handle{os::kNoHandle, &raid};
    if (openDevice(handle, 1, 1) != 1) {
        PostLogName(log, "error", raid.displayName, kLogError);
        return 0;
    }
    // The result is not looked at: a set whose partitions cannot be analysed still counts as
    // built.
    analyseDevice(raid, handle);
    closeDevice(handle);
    return 1;
}

MemberRow memberRowOf(const Device &device) {
    MemberRow row;
    row.texts = {device.displayName, device.path, device.serial, "0", fmt::format("{}", device.sizeBytes)};
    return row;
}

bool canBeRaidMember(const Device &device) {
    return device.kind == DeviceKind::PhysicalDisk || device.kind == DeviceKind::ImageFile;
}

std::string typeIntoCell(std::string_view content, char key) {
    if (key == 'P' || key == 'Q')
        return std::string(1, key);
    if (!std::isdigit(static_cast<unsigned char>(key)))
        return std::string(content);
    // "1" and then '2' give "12"; a further '3' starts afresh with "3", as does a digit typed
    // after "P".
    const bool oneDigit = content.size() == 1 && std::isdigit(static_cast<unsigned char>(content[0]));
    if (content.empty() || !oneDigit)
        return std::string(1, key);
    return std::string(content) + key;
}

std::uint32_t parityDelayOf(int level, const std::string &delayText) {
    if (level != static_cast<int>(RaidLevel::DelayedParity))
        return 0;
    const std::int64_t value = parseLeadingNumber(delayText);
    if (value <= 0)
        return 0;
    // Capped, not wrapped: "5000000000" gives 2147483647.
    return value > INT32_MAX ? static_cast<std::uint32_t>(INT32_MAX) : static_cast<std::uint32_t>(value);
}

bool regenerateLayout(RaidForm &form, std::size_t members) {
    // The indexes must be checked here, before the casts to the enums below.
    if (members == 0 || form.level < 0 || form.level >= kRaidLevelCount || form.parityLayout < 0 ||
        form.parityLayout >= kParityLayoutCount)
        return false;
    return generateLayout(form.table, members, static_cast<RaidLevel>(form.level),
                          static_cast<ParityLayout>(form.parityLayout), parityDelayOf(form.level, form.parityDelay));
}

std::vector<RaidMemberInput> memberInputs(const std::vector<MemberRow> &rows) {
    std::vector<RaidMemberInput> inputs;
    inputs.reserve(rows.size());
    // Reads path and size from where memberRowOf puts them. Missing members get an input too,
    // since skipping a row would shift the later members to wrong table columns.
    for (const MemberRow &row : rows)
        inputs.push_back(RaidMemberInput{row.texts[1], parseLeadingNumber(row.texts[4]), row.missing});
    return inputs;
}

int buildRaidFromForm(Device &raid, const std::vector<MemberRow> &rows, const RaidForm &form, LogSink *log,
                      std::int64_t statedSize) {
    const std::uint32_t stripe = stripeSizeOfIndex(form.stripeIndex);
    // A stripe size of 0 ends the build. The device is emptied here as well, so this failure
    // leaves the same state as one in assembleRaid.
    if (stripe == 0) {
        resetDevice(raid);
        PostLogFixed(log, "error", 0, kLogError);
        return 0;
    }
    return assembleRaid(raid, memberInputs(rows), form.table, stripe, parseLeadingNumber(form.memberStart), log,
                        statedSize);
}

std::string layoutFileStamp(std::int64_t secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm local{};
    localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    return fmt::format("{:4d}-{:02d}-{:02d}-{:02d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

} // namespace ks
