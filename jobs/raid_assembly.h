// What the RAID window holds, without the window: the member rows, the key
// rule of the layout-table editor, regenerating the table from the chosen
// parameters, and building the current RAID from all of it.
#pragma once

#include "base/log.h"
#include "raid/layout.h"
#include "raid/layout_file.h"
#include "raid/stripe_map.h"
#include "storage/device.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

// One row of the member list: display name, path, serial, "0", size in
// bytes; ticked = the member is missing. Member i is column i of the table.
struct MemberRow {
    std::array<std::string, 5> texts;
    bool missing = false;
    bool operator==(const MemberRow &) const = default;
};

// The whole build as the RAID window runs it: empty the device, compile,
// open it, analyse its partitions, close it. Failures go to the log as
// errors; returns 1 when the device was built and opened. statedSize, when
// above 0, is the set's size as its metadata gives it: the device ends
// there (a size the members cannot hold is named in a warning and the
// members' size kept).
int assembleRaid(Device &raid, const std::vector<RaidMemberInput> &members, const LayoutTable &table,
                 std::uint32_t stripeSize, std::int64_t memberStart, LogSink *log, std::int64_t statedSize = 0);

MemberRow memberRowOf(const Device &device);

// Members are opened by their path, so only disks and image files qualify;
// a RAID or a logical volume cannot be a member.
bool canBeRaidMember(const Device &device);

// The cell editor's answer to one typed character: a digit is appended to an
// empty or one-digit content and otherwise starts the content afresh; "P"
// and "Q" replace it; anything else leaves it as it is. A cell therefore
// only ever holds one or two digits, "P" or "Q".
std::string typeIntoCell(std::string_view content, char key);

// The parity delay a table is generated with: the text read as a decimal
// for level 4, 0 for every other level.
std::uint32_t parityDelayOf(int level, const std::string &delayText);

// Generates the standard table for the number of members and the form's
// level, layout and delay. false (table unchanged) for no members, an index
// out of range, or a table past the size caps.
bool regenerateLayout(RaidForm &form, std::size_t members);

// The member inputs of the stripe map: path and size from the row texts,
// missing from the tick.
std::vector<RaidMemberInput> memberInputs(const std::vector<MemberRow> &rows);

// Build as the window runs it: empties the RAID, compiles the table with the
// form's stripe size and member start, opens the device and finds its
// partitions. Failures go to the log (string 10080 for a layout that does not
// compile, the device's name when a member cannot be opened). 1 on success.
// statedSize as for assembleRaid.
int buildRaidFromForm(Device &raid, const std::vector<MemberRow> &rows, const RaidForm &form, LogSink *log,
                      std::int64_t statedSize = 0);

// The proposed name of a saved layout: the local time as
// "year-month-day-hour-minute-second".
std::string layoutFileStamp(std::int64_t secondsSinceEpoch);

} // namespace ks
