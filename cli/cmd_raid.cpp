// Assembled sources ("raid", "lv") for every command that takes a SOURCE,
// and keelstone raid-layout.
#include "cli/command.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "jobs/raid_detection.h"
#include "jobs/region.h"
#include "partitions/lv.h"
#include "raid/layout.h"
#include "raid/layout_file.h"
#include "jobs/raid_assembly.h"
#include "raid/stripe_map.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <cstdio>
#include <fmt/format.h>
#include <optional>

namespace ks::cli {

namespace {

// Turns several disks or images into one source, and offers two commands that work with RAID
// layouts. The global options fill one shared AssemblyOptions; the functions registered under the
// words 'raid' and 'lv' read it when a command asks for that source, build the device once and
// hand out the same pointer afterwards. A RaidForm links the parts: a typed spec, a .ksd file and
// a detected candidate all become one, and its table, stripe and member start drive assembly,
// printing and saving. Helpers that return false or nullptr end the caller's work, which returns
// at once without a further message.
constexpr const char *kRaidWord = "raid";
constexpr const char *kLvWord = "lv";

// Lowers ASCII letters alone, so the result does not depend on the locale and other bytes pass
// through unchanged.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char &ch : out)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// Keeps empty parts, so the caller's count of fields stays true: "2,,64K" gives three parts with
// an empty middle one, and an empty text gives one empty part.
std::vector<std::string> splitCommas(const std::string &text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        std::size_t comma = text.find(',', from);
        // Without a further comma, npos - from is a huge count, which substr cuts down to the end
        // of the text.
        parts.push_back(text.substr(from, comma - from));
        if (comma == std::string::npos)
            return parts;
        from = comma + 1;
    }
}

// Accepts a text only when the whole of it is the number: "12x", " 12", "+12" and an empty text
// give nullopt, and so does a value too large for T. With an unsigned T, "-1" is refused as well.
template <typename T> std::optional<T> parseNumber(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Bytes with an optional binary unit: 512, 4K, 64KB, 64KiB, 1M.
std::optional<std::int64_t> parseBytes(std::string_view text) {
    // Finds where the number ends and the unit begins. A leading minus counts as part of the
    // number, so "-4K" parses as a negative value and the caller can refuse it with its own
    // message.
    std::size_t digits = 0;
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || (digits == 0 && text[0] == '-')))
        ++digits;
    // With no digits, as in "K", the number part is empty and parseNumber refuses it.
    auto number = parseNumber<std::int64_t>(text.substr(0, digits));
    if (!number)
        return std::nullopt;
    const std::string unit = lowered(text.substr(digits));
    int shift = 0;
    if (unit.empty() || unit == "b")
        shift = 0;
    else if (unit == "k" || unit == "kb" || unit == "kib")
        shift = 10;
    else if (unit == "m" || unit == "mb" || unit == "mib")
        shift = 20;
    else if (unit == "g" || unit == "gb" || unit == "gib")
        shift = 30;
    else
        return std::nullopt;
    // The bound is checked before multiplying, so the product cannot overflow. For "K" the shift
    // is 10 and the largest number let through is 9007199254740991.
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() >> shift;
    if (*number > limit || *number < -limit)
        return std::nullopt;
    // "64K" arrives here as 64 with shift 10 and gives 64 * 1024 = 65536.
    return *number * (std::int64_t{1} << shift);
}

// Tries the text as an index from 0 to count - 1, then as a name from nameOf, then as an alias.
// Names match without regard to case; aliases must be written in lower case in the table, because
// just the user's text is lowered before that comparison.
template <typename Enum, typename NameOf>
std::optional<int> parseChoice(const std::string &text, int count, NameOf nameOf,
                               std::initializer_list<std::pair<const char *, int>> aliases = {}) {
    if (auto index = parseNumber<int>(text); index && *index >= 0 && *index < count)
        return *index;
    const std::string wanted = lowered(text);
    for (int i = 0; i < count; ++i)
        if (lowered(nameOf(static_cast<Enum>(i))) == wanted)
            return i;
    for (const auto &[alias, index] : aliases)
        if (wanted == alias)
            return index;
    return std::nullopt;
}

// LEVEL,LAYOUT,STRIPE[,START[,DELAY]] into the form's parameters; an error
// text when something does not parse.
std::string parseRaidSpec(const std::string &text, RaidForm &form) {
    // The count check must come first: parts 0 to 2 are read below without a further test, and the
    // two optional ones are guarded by the size.
    const auto parts = splitCommas(text);
    if (parts.size() < 3 || parts.size() > 5)
        return "expected LEVEL,LAYOUT,STRIPE[,START[,DELAY]]";
    auto level = parseChoice<RaidLevel>(parts[0], kRaidLevelCount, raidLevelName);
    if (!level)
        return fmt::format("level '{}' is not 0-4 or Striped, DedicatedParity, RotatingParity, DualParity, "
                           "DelayedParity", parts[0]);
    // The alias numbers are ParityLayout values, so they must follow that enum if its order
    // changes.
    auto layout = parseChoice<ParityLayout>(parts[1], kParityLayoutCount, parityLayoutName,
                                            {{"ls", 0}, {"la", 1}, {"rs", 2}, {"ra", 3}});
    if (!layout)
        return fmt::format("parity layout '{}' is not 0-3 or LeftSymmetric (ls), LeftAsymmetric (la), "
                           "RightSymmetric (rs), RightAsymmetric (ra)", parts[1]);
    auto stripe = parseBytes(parts[2]);
    // The sign is tested before the cast, since a negative size would turn into a huge unsigned
    // one. Sizes outside the fixed list, such as 3K, have no index and are refused.
    std::optional<int> stripeIndex = stripe && *stripe > 0 ? stripeIndexOfSize(static_cast<std::uint64_t>(*stripe))
                                                           : std::nullopt;
    if (!stripeIndex)
        return fmt::format("stripe size '{}' is not one of 512 B, 1K, 2K ... 32M", parts[2]);
    // The form is first written here, once the three required parts have parsed. A bad START or
    // DELAY after this point leaves it partly filled, so a caller must not use the form when an
    // error text comes back.
    form.level = *level;
    form.parityLayout = *layout;
    form.stripeIndex = *stripeIndex;
    // When START or DELAY is left out, the form keeps the value it came with.
    if (parts.size() > 3) {
        auto start = parseBytes(parts[3]);
        if (!start || *start < 0)
            return fmt::format("member start '{}' is not a byte offset of 0 or more", parts[3]);
        // Stored as plain decimal text without the unit: "1M" becomes "1048576". Later readers of
        // memberStart use parseNumber, which knows no units.
        form.memberStart = std::to_string(*start);
    }
    if (parts.size() > 4) {
        // A count of rows, not of bytes, so no unit is accepted.
        auto delay = parseNumber<std::uint32_t>(parts[4]);
        if (!delay)
            return fmt::format("parity delay '{}' is not a row count", parts[4]);
        form.parityDelay = std::to_string(*delay);
    }
    // The empty text means success, here as in a CLI11 validator, which lets raidSpecValidator
    // return this result directly.
    return {};
}

constexpr const char *kAutoWord = "auto";

// Parses into a form that is thrown away, just for the error text. Since a bad spec is refused
// while the options are parsed, the code that parses it again later can ignore the result.
CLI::Validator raidSpecValidator(bool allowAuto = false) {
    return CLI::Validator(
        [allowAuto](std::string &text) {
            // Compared exactly, as assembleRaidSource does later; "Auto" would go on to the spec
            // parser and fail there.
            if (allowAuto && text == kAutoWord)
                return std::string();
            RaidForm form;
            return parseRaidSpec(text, form);
        },
        allowAuto ? "auto|LEVEL,LAYOUT,STRIPE[,START[,DELAY]]" : "LEVEL,LAYOUT,STRIPE[,START[,DELAY]]");
}

// The members as given ('-' for an absent one), padded with absent members
// up to count; opened as sources for their path and size. false after
// reporting why.
bool detectionInputs(Context &context, const std::vector<std::string> &given, std::size_t count,
                     std::vector<RaidMemberInput> &inputs) {
    // A count of 0 means that no total was stated; the number of members given is used then.
    if (count != 0 && count < given.size()) {
        context.fail(fmt::format("--members {}: {} members are given", count, given.size()));
        context.exitCode = kExitUsage;
        return false;
    }
    // Every slot starts as absent and the loop fills in those that have a source. With 3 members
    // given and a count of 5, slots 3 and 4 stay absent.
    inputs.assign(std::max(count, given.size()), RaidMemberInput{"", 0, true});
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (given[i] == "-")
            continue;
        // With --raid auto this runs while the RAID is still being assembled, so the word cannot
        // be resolved to a finished device here.
        if (given[i] == kRaidWord) {
            context.fail("a RAID cannot be a member of a RAID");
            return false;
        }
        Device *member = openSourceAsIs(context, given[i]);
        if (!member)
            return false;
        inputs[i] = RaidMemberInput{member->path, member->sizeBytes, false};
    }
    return true;
}

RaidDetection detectForCli(Context &context, const std::vector<RaidMemberInput> &inputs) {
    ProgressBar bar("thousandths");
    return runRaidDetection(inputs, bar.jobProgress(), &context.log);
}

// Writes the candidate's layout through the guarded output: never onto a
// member or another source, an existing file only with force.
bool saveCandidateLayout(Context &context, const std::string &path, const RaidCandidate &candidate,
                         const std::vector<RaidMemberInput> &inputs, bool force = false) {
    // The set of protected files holds the open devices and the present members. Absent members
    // have an empty path and are left out.
    SourceSet sources = sourceSetOf(context.devices);
    for (const RaidMemberInput &in : inputs)
        if (!in.missing)
            sources.add(in.path);
    std::string why;
    if (!saveLayoutFile(path, candidate.form, sources, outputMode(force), &why)) {
        context.fail(fmt::format("Save: {} could not be written: {}", path, refusalText(why)));
        return false;
    }
    return true;
}

// A generated table for n members; false after reporting why.
bool generateFromForm(Context &context, const RaidForm &form, std::size_t members, LayoutTable &table) {
    const auto level = static_cast<RaidLevel>(form.level);
    std::uint32_t delay = 0;
    // The delay text is parsed for DelayedParity alone. Other levels pass 0 on, so whatever their
    // form holds as delay does not matter.
    if (level == RaidLevel::DelayedParity) {
        auto parsed = parseNumber<std::uint32_t>(form.parityDelay);
        if (!parsed) {
            context.fail(fmt::format("parity delay '{}' is not a row count", form.parityDelay));
            return false;
        }
        delay = *parsed;
    }
    if (members == 0) {
        context.fail("a RAID needs its members: give them with --member");
        return false;
    }
    // The table gets one column per member, with absent ones counted too, and the size limit is
    // left to generateLayout to judge.
    if (!generateLayout(table, members, level, static_cast<ParityLayout>(form.parityLayout), delay)) {
        context.fail(fmt::format("a layout of {} members and parity delay {} is too large", members, delay));
        return false;
    }
    return true;
}

// Filled by the option parser and read when a source is first asked for. The two "tried" flags
// differ from the pointers: a flag set with a null pointer records a failed attempt, which is not
// repeated.
struct AssemblyOptions {
    std::string raidSpec;
    std::string saveLayout;
    std::string raidLayoutFile;
    std::vector<std::string> members;
    std::vector<std::size_t> missing;
    std::vector<std::string> extents;
    bool raidTried = false;
    Device *raid = nullptr;
    bool lvTried = false;
    Device *lv = nullptr;
};

Device *assembleRaidSource(Context &context, AssemblyOptions &o) {
    if (o.raidTried)
        return o.raid;
    // Set before the work starts, so that after a failure a second request for 'raid' returns
    // nullptr at once instead of opening the members and reporting again.
    o.raidTried = true;
    RaidForm form;
    LayoutTable table;
    std::int64_t statedSize = 0;
    // The layout comes from one of three places, tried in this order: a .ksd file, detection, a
    // typed spec. Each branch leaves form and table filled for the common part below.
    if (!o.raidLayoutFile.empty()) {
        if (std::string why; !loadLayoutFile(o.raidLayoutFile, form, &why)) {
            context.fail(fmt::format("Load: {}: {}", o.raidLayoutFile, why));
            return nullptr;
        }
        table = form.table;
    } else if (o.raidSpec == kAutoWord) {
        std::vector<RaidMemberInput> given;
        if (!detectionInputs(context, o.members, 0, given))
            return nullptr;
        // These indexes count the members as the user listed them, so they have to be applied
        // before detection puts the members into column order.
        for (std::size_t index : o.missing)
            if (index < given.size())
                given[index] = RaidMemberInput{"", 0, true};
        const RaidDetection found = detectForCli(context, given);
        // The last note, when there is one, is added in brackets to say more about why detection
        // found nothing.
        if (found.candidates.empty()) {
            context.fail(fmt::format("--raid auto: no RAID found{}",
                                     found.notes.empty() ? std::string() : " (" + found.notes.back() + ")"));
            return nullptr;
        }
        // The first candidate is the one used, whatever its certainty; anything below Certain adds
        // a warning but does not stop the assembly.
        const RaidCandidate &best = found.candidates.front();
        PostLog(&context.log, "info",
                fmt::format("--raid auto: {} ({})", describeCandidate(best), raidCertaintyName(best.certainty)),
                kLogInfo);
        if (best.certainty != RaidCertainty::Certain)
            PostLog(&context.log, "warning",
                    fmt::format("--raid auto: the best candidate is only {}; check it with raid-detect",
                                raidCertaintyName(best.certainty)),
                    kLogWarning);
        // Saved before the members are replaced, and without force, so an existing file is
        // refused. A refused save also ends the assembly.
        if (!o.saveLayout.empty() && !saveCandidateLayout(context, o.saveLayout, best, given))
            return nullptr;
        form = best.form;
        table = form.table;
        // The other two branches leave this at 0, since neither a spec nor a layout file supplies
        // a size here.
        statedSize = best.sizeBytes;
        // From here on the members are in the candidate's column order.
        o.members.clear();
        // The old indexes would point at the wrong columns after reordering. Absent members come
        // back as "-" in the new list instead, which the loop below recognises.
        o.missing.clear();
        for (const RaidMemberInput &in : candidateMembers(best, given))
            o.members.push_back(in.missing ? std::string("-") : in.path);
    } else if (!o.raidSpec.empty()) {
        parseRaidSpec(o.raidSpec, form); // checked while parsing the options
        // The list length sets the column count, so a "-" must stand in for an absent member:
        // "a.img b.img - d.img" makes a table of four columns.
        if (!generateFromForm(context, form, o.members.size(), table))
            return nullptr;
    } else {
        context.fail("the source 'raid' needs --raid or --raid-layout, and --member");
        return nullptr;
    }
    // Checked here for all three branches, because the text may also come from a layout file or a
    // candidate, where parseRaidSpec has not seen it.
    auto start = parseNumber<std::int64_t>(form.memberStart);
    if (!start || *start < 0) {
        context.fail(fmt::format("member start '{}' is not a byte offset of 0 or more", form.memberStart));
        context.exitCode = kExitUsage;
        return nullptr;
    }

    // Absence can be stated in two ways, by --missing and by "-", and both end in the missing
    // flag. A member marked by --missing is not opened even when a path is given for it.
    std::vector<RaidMemberInput> inputs(o.members.size());
    for (std::size_t index : o.missing) {
        // The bound must be tested before inputs is indexed, since the number comes straight from
        // the command line.
        if (index >= o.members.size()) {
            context.fail(fmt::format("--missing {}: there are only {} members", index, o.members.size()));
            return nullptr;
        }
        inputs[index].missing = true;
    }
    for (std::size_t i = 0; i < o.members.size(); ++i) {
        if (o.members[i] == "-")
            inputs[i].missing = true;
        if (inputs[i].missing)
            continue;
        if (o.members[i] == kRaidWord) {
            context.fail("a RAID cannot be a member of a RAID");
            return nullptr;
        }
        Device *member = openSourceAsIs(context, o.members[i]);
        if (!member)
            return nullptr;
        inputs[i].path = member->path;
        inputs[i].size = member->sizeBytes;
        // A member needs at least one byte of data past the start: 1048576 bytes with a start of
        // 1048576 is refused, one byte more passes.
        if (member->sizeBytes <= *start) {
            context.fail(fmt::format("member {} ({} bytes) holds no bytes after the member start {}",
                                     member->displayName, member->sizeBytes, *start));
            return nullptr;
        }
    }
    // Surplus members are a warning, not an error; they are still passed on to assembleRaid with
    // the others.
    if (o.members.size() > table.columns)
        PostLog(&context.log, "warning",
                fmt::format("the layout has {} columns: members from {} on are not used", table.columns,
                            table.columns),
                kLogWarning);

    // Taken before the new entry is added, so the number in the serial and the display name is the
    // device's own index in context.devices.
    const std::size_t n = context.devices.size();
    // The address of this element is kept in o.raid and handed to commands, so context.devices
    // must be a container whose elements stay in place as it grows.
    Device &raid = context.devices.emplace_back();
    raid.kind = DeviceKind::VirtualRaid;
    raid.path = "Virtual Raid";
    raid.serial = std::to_string(n);
    raid.displayName = fmt::format("Virtual Raid {}", n);
    raid.bytesPerSector = 512;
    // statedSize is the size a detected candidate reported, or 0 when none is known.
    if (!assembleRaid(raid, inputs, table, stripeSizeOfIndex(form.stripeIndex), *start, &context.log, statedSize)) {
        context.exitCode = kExitError;
        return nullptr;
    }
    if (raid.sizeBytes <= 0) {
        context.fail(fmt::format("{}: the members give 0 bytes (too small for the member start and stripe?)",
                                 raid.displayName));
        return nullptr;
    }
    // Set on full success alone; the early returns above leave it null, which later requests then
    // get.
    o.raid = &raid;
    return o.raid;
}

// Added has no text, and the caller asks for one just when the result is something else. The
// switch has no default label, so a compiler can warn when a new result is not handled.
std::string refusal(AddExtentResult result) {
    switch (result) {
    case AddExtentResult::NoPartition: return "no partition named";
    case AddExtentResult::NotFound: return "no such partition";
    case AddExtentResult::NotVmfs: return "the partition holds no VMFS file system";
    case AddExtentResult::Duplicate: return "the extent is given twice";
    case AddExtentResult::OtherVolume: return "the extent belongs to another volume than the first extent";
    case AddExtentResult::Added: break;
    }
    return {};
}

Device *assembleLvSource(Context &context, AssemblyOptions &o) {
    if (o.lvTried)
        return o.lv;
    // As with the RAID, one attempt is made; a failed one is remembered through the null pointer.
    o.lvTried = true;
    if (o.extents.empty()) {
        context.fail("the source 'lv' needs its extents: give them with --lv IMG@PART");
        return nullptr;
    }
    ExtentList list;
    for (const std::string &extent : o.extents) {
        const std::size_t at = extent.rfind('@');
        if (at == std::string::npos || at == 0 || at + 1 == extent.size()) {
            context.fail(fmt::format("--lv {}: expected IMG@PART", extent));
            return nullptr;
        }
        const std::string source = extent.substr(0, at);
        std::string part = extent.substr(at + 1);
        // Refused because this volume is still being built. The word 'raid' is let through to
        // openSource, so an extent may name a partition of the assembled RAID.
        if (source == kLvWord) {
            context.fail("a logical volume cannot be an extent of itself");
            return nullptr;
        }
        Device *device = openSource(context, source);
        if (!device)
            return nullptr;
        // A partition by name, or by its place in the list.
        const Partition *byName = findPartition(*device, part);
        // Remembered because part is overwritten with the partition's own name next, and that name
        // could itself read as a number. A name therefore wins over a place in the list.
        const bool named = byName != nullptr;
        if (byName)
            part = byName->name;
        // The index counts from 0. A number past the end leaves the text as it is, and the extent
        // list then judges it as a name.
        if (auto index = parseNumber<std::size_t>(part); !named && index && *index < device->partitions.size())
            part = device->partitions[*index].name;
        // Extents are added in the order of the options; the first refusal ends the assembly, so a
        // volume is not built from part of the list.
        AddExtentResult result = list.add(context.devices, device->displayName, part, &context.log);
        if (result != AddExtentResult::Added) {
            context.fail(fmt::format("--lv {}: {}", extent, refusal(result)));
            return nullptr;
        }
    }
    o.lv = buildLogicalVolume(list.rows(), context.devices, &context.log);
    if (!o.lv)
        context.exitCode = kExitError;
    return o.lv;
}

// This text repeats what parseRaidSpec, parseBytes and the layout enums accept, so it must change
// together with them. The advice about ./raid works because the special words are compared with
// the whole text of the source.
const char *kSourcesHelp = R"(
Assembled sources: wherever a command takes a SOURCE, the word 'raid' names a
virtual RAID and the word 'lv' a VMFS logical volume, both built from the
options below, which go before the command:
  --raid LEVEL,LAYOUT,STRIPE[,START[,DELAY]]  or  --raid-layout FILE.ksd
  --raid auto          the layout worked out from the members (raid-detect);
                       members in any order, '-' for each absent one
  --save-layout F.ksd  with --raid auto: also write the layout found
  --member M0 M1 ...   members in layout order; '-' for an absent member
  --missing I          member I (from 0) is absent and rebuilt where it can be
  --lv IMG@PART        an extent: a VMFS partition by name or number (repeat)
LEVEL: 0 Striped, 1 DedicatedParity, 2 RotatingParity, 3 DualParity,
4 DelayedParity. LAYOUT: 0 LeftSymmetric, 1 LeftAsymmetric, 2 RightSymmetric,
3 RightAsymmetric. STRIPE: 512 to 32M. START: bytes before the data on every
member. DELAY: rows per parity position (level 4, default 16).
Examples:
  keelstone --raid 2,0,64K --member a.img b.img - d.img e.img parts raid
  keelstone --lv a.img@Partition0 --lv b.img@Partition0 parts lv
A file named 'raid' or 'lv' is given as ./raid or ./lv.
)";

// The options belong to the application itself, not to a subcommand, which is why they go before
// the command. Both source functions hold the shared pointer, so the parsed values outlive this
// setup function.
const CommandRegistration sources(0, [](CLI::App &app, Context &context) {
    auto o = std::make_shared<AssemblyOptions>();
    const char *group = "Assembled sources (before the command)";
    // The pointer is kept so that --save-layout can require this option and --raid-layout can
    // exclude it.
    auto *spec = app.add_option("--raid", o->raidSpec,
                                "Virtual RAID layout: LEVEL,LAYOUT,STRIPE[,START[,DELAY]], or auto")
                     ->check(raidSpecValidator(true))
                     ->group(group);
    app.add_option("--save-layout", o->saveLayout, "With --raid auto: write the layout found to a .ksd file")
        ->needs(spec)
        ->group(group);
    app.add_option("--raid-layout", o->raidLayoutFile, "Virtual RAID layout from a .ksd file")
        ->check(CLI::ExistingFile)
        ->excludes(spec)
        ->group(group);
    app.add_option("--member", o->members, "RAID members in layout order ('-' for an absent one)")
        ->expected(1, -1)
        ->group(group);
    app.add_option("--missing", o->missing, "Index of an absent RAID member (repeatable)")->group(group);
    app.add_option("--lv", o->extents, "Logical-volume extent IMG@PART (repeatable)")->group(group);
    // Appended to the footer already there, so text set by another registration is kept.
    app.footer(app.get_footer() + kSourcesHelp);
    // Stored now but run when a command asks for the source, by which time the options have been
    // parsed.
    context.assembledSources[kRaidWord] = [o](Context &c) { return assembleRaidSource(c, *o); };
    context.assembledSources[kLvWord] = [o](Context &c) { return assembleLvSource(c, *o); };
});

void printForm(const RaidForm &form) {
    // The names are copied into std::string because %s needs terminated text; the temporaries live
    // until the printf call is over.
    std::printf("Level: %s (%d)  Parity layout: %s (%d)  Stripe: %s  Member start: %s  Parity delay: %s\n",
                std::string(raidLevelName(static_cast<RaidLevel>(form.level))).c_str(), form.level,
                std::string(parityLayoutName(static_cast<ParityLayout>(form.parityLayout))).c_str(),
                form.parityLayout, stripeSizeText(form.stripeIndex).c_str(), form.memberStart.c_str(),
                form.parityDelay.c_str());
    std::vector<std::string> header{"Row"};
    for (std::size_t c = 0; c < form.table.columns; ++c)
        header.push_back(std::to_string(c));
    std::vector<std::vector<std::string>> rows;
    for (std::size_t r = 0; r < form.table.rows.size(); ++r) {
        std::vector<std::string> row{std::to_string(r)};
        // A row with fewer cells than the table has columns is filled up with empty ones, so it
        // still lines up with the header.
        for (std::size_t c = 0; c < form.table.columns; ++c)
            row.push_back(c < form.table.rows[r].size() ? form.table.rows[r][c] : "");
        rows.push_back(std::move(row));
    }
    std::printf("%s", renderTable(header, rows).c_str());
}

// Gives level and parity layout both as number and as name. memberStart and parityDelay are text
// in the form and therefore come out as JSON strings. candidateJson adds its own fields to this
// object, so a key added here shows up in both commands.
nlohmann::ordered_json formJson(const RaidForm &form) {
    return {
        {"level", form.level},
        {"levelName", std::string(raidLevelName(static_cast<RaidLevel>(form.level)))},
        {"parityLayout", form.parityLayout},
        {"parityLayoutName", std::string(parityLayoutName(static_cast<ParityLayout>(form.parityLayout)))},
        {"stripeIndex", form.stripeIndex},
        {"stripeSize", stripeSizeOfIndex(form.stripeIndex)},
        {"memberStart", form.memberStart},
        {"parityDelay", form.parityDelay},
        {"columns", form.table.columns},
        {"rows", form.table.rows},
    };
}

// "R,C=TEXT": one hand edit of a cell.
bool applyEdit(Context &context, const std::string &edit, LayoutTable &table) {
    const std::size_t equals = edit.find('=');
    const std::size_t comma = edit.find(',');
    std::optional<std::size_t> row, column;
    // A missing comma gives npos, which is not below equals, so it fails this test too. In "3,1=P"
    // the comma is at 1 and the equals sign at 3, which gives row 3 and column 1.
    if (equals != std::string::npos && comma < equals) {
        row = parseNumber<std::size_t>(std::string_view(edit).substr(0, comma));
        column = parseNumber<std::size_t>(std::string_view(edit).substr(comma + 1, equals - comma - 1));
    }
    if (!row || !column) {
        context.fail(fmt::format("--set {}: expected ROW,COLUMN=TEXT", edit));
        return false;
    }
    // Safe to compute after the check above, as row and column are set just when an equals sign
    // was found. Everything after the first one is the cell text.
    const std::string text = edit.substr(equals + 1);
    // Rows and columns count from 0, as printed by printForm; a negative number has already failed
    // to parse as unsigned.
    if (*row >= table.rows.size() || *column >= table.columns) {
        context.fail(fmt::format("--set {}: the table has {} rows and {} columns", edit, table.rows.size(),
                                 table.columns));
        return false;
    }
    if (!isEditableCellText(text)) {
        context.fail(fmt::format("--set {}: a cell holds one or two digits, P or Q", edit));
        return false;
    }
    table.rows[*row][*column] = text;
    return true;
}

const CommandRegistration raidLayout(60, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("raid-layout", "Show, edit and save a RAID layout table (.ksd)");
    struct Options {
        std::string spec;
        std::size_t members = 0;
        std::string load;
        std::string save;
        std::vector<std::string> edits;
        bool json = false, force = false;
    };
    // CLI11 writes into these fields while it parses, after this setup function has returned. The
    // callback's copy of the pointer keeps them alive until then.
    auto o = std::make_shared<Options>();
    auto *spec = cmd->add_option("SPEC", o->spec, "LEVEL,LAYOUT,STRIPE[,START[,DELAY]] of a generated table")
                     ->check(raidSpecValidator());
    // The range starts at 1, so a value of 0 in the callback means that the option was not given.
    auto *members = cmd->add_option("--members", o->members, "Number of members of a generated table")
                        ->check(CLI::Range(std::size_t{1}, kMaxLayoutColumns));
    cmd->add_option("--load", o->load, "Start from a saved .ksd layout")
        ->check(CLI::ExistingFile)
        ->excludes(spec)
        ->excludes(members);
    cmd->add_option("--set", o->edits, "Hand edit ROW,COLUMN=TEXT (one or two digits, P or Q; repeatable)");
    cmd->add_option("--save", o->save, "Write the layout to a .ksd file");
    cmd->add_flag("--force", o->force, "Replace an existing --save file (never a source)");
    cmd->add_flag("--json", o->json, "Print JSON");
    cmd->callback([&context, o] {
        RaidForm form;
        if (!o->load.empty()) {
            if (std::string why; !loadLayoutFile(o->load, form, &why)) {
                context.fail(fmt::format("Load: {}: {}", o->load, why));
                return;
            }
        } else {
            // Tested here and not marked as required, because both may be left out when --load is
            // used.
            if (o->spec.empty() || o->members == 0) {
                context.fail("give SPEC and --members N, or --load FILE.ksd");
                context.exitCode = kExitUsage;
                return;
            }
            // The result can be dropped: the validator on SPEC has already accepted this text.
            parseRaidSpec(o->spec, form);
            // Generated right into the form, so that edits, printing and saving below all work on
            // the same table as after --load.
            if (!generateFromForm(context, form, o->members, form.table))
                return;
        }
        // Edits apply in the order given, so a later one for the same cell wins. The first bad one
        // returns before anything is printed or saved.
        for (const std::string &edit : o->edits)
            if (!applyEdit(context, edit, form.table))
                return;
        if (o->json)
            printJson(formJson(form));
        else
            printForm(form);
        // Saving comes after printing, so the table is shown even when the file is refused.
        std::string why;
        if (!o->save.empty() &&
            !saveLayoutFile(o->save, form, sourceSetOf(context.devices), outputMode(o->force), &why))
            context.fail(fmt::format("Save: {} could not be written: {}", o->save, refusalText(why)));
    });
});

nlohmann::ordered_json candidateJson(const RaidCandidate &c, const std::vector<std::string> &given) {
    nlohmann::ordered_json order = nlohmann::ordered_json::array();
    // The order has one entry per layout column: an index into the members as given, or a negative
    // number for an absent one. With members a, b, c the order 2, 0, -1 becomes "c", "a", "-". The
    // caller must have padded given to the number of slots, or at() throws.
    for (int slot : c.order)
        order.push_back(slot < 0 ? nlohmann::ordered_json("-") : nlohmann::ordered_json(given.at(static_cast<std::size_t>(slot))));
    nlohmann::ordered_json out = formJson(c.form);
    out["stripe"] = stripeSizeText(c.form.stripeIndex);
    out["order"] = order;
    out["absentColumn"] = c.absentColumn;
    out["certainty"] = std::string(raidCertaintyName(c.certainty));
    out["fromMetadata"] = c.fromMetadata;
    out["validated"] = c.validated;
    // The key is left out when the candidate has no size, so a reader of the JSON must not count
    // on it.
    if (c.sizeBytes > 0)
        out["sizeBytes"] = c.sizeBytes;
    out["score"] = c.score;
    out["evidence"] = c.evidence;
    // A text that --raid accepts again, with sizes in plain bytes: level 2, layout 0, a 64 KiB
    // stripe and start 0 give "2,0,65536,0". The delay is added for DelayedParity alone, where it
    // has a meaning.
    out["raid"] = fmt::format("{},{},{},{}{}", c.form.level, c.form.parityLayout, stripeSizeOfIndex(c.form.stripeIndex),
                              c.form.memberStart,
                              c.form.level == static_cast<int>(RaidLevel::DelayedParity) ? "," + c.form.parityDelay
                                                                                           : std::string());
    return out;
}

const CommandRegistration raidDetect(61, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("raid-detect", "Work out a RAID's layout from its members, in any order");
    struct Options {
        std::vector<std::string> members;
        std::size_t count = 0;
        std::string save;
        bool force = false;
        bool json = false;
    };
    auto o = std::make_shared<Options>();
    cmd->add_option("MEMBER", o->members, "Member images or disks in any order; '-' for an absent one")
        ->required()
        ->expected(1, -1);
    // Left at 0 when not given, which detectionInputs takes as "as many as listed".
    cmd->add_option("--members", o->count, "Members the set had (absent ones added at the end)")
        ->check(CLI::Range(std::size_t{2}, std::size_t{16}));
    cmd->add_option("--save-layout", o->save, "Write the best candidate's layout to a .ksd file");
    cmd->add_flag("--force", o->force, "Replace an existing --save-layout file (never a source)");
    cmd->add_flag("--json", o->json, "Print JSON");
    cmd->footer("The members' order is found too: the 'order' column lists them by column of the layout\n"
                "(as --member takes them). Exit status 1 when no RAID is found.");
    cmd->callback([&context, o] {
        std::vector<RaidMemberInput> inputs;
        if (!detectionInputs(context, o->members, o->count, inputs))
            return;
        std::vector<std::string> given = o->members;
        // detectionInputs may have added absent slots at the end, and a candidate's order can
        // refer to them. Padding the names to the same length keeps each index valid: 3 members
        // with --members 5 gain two "-".
        given.resize(inputs.size(), "-");
        const RaidDetection found = detectForCli(context, inputs);
        // Tested before any output, so a canceled run is not reported as "no RAID found".
        if (found.canceled) {
            context.fail("raid-detect: canceled");
            return;
        }
        // JSON is printed even without candidates, with "found" false and an empty list; the exit
        // code is set further down for both forms of output.
        if (o->json) {
            nlohmann::ordered_json out;
            out["found"] = !found.candidates.empty();
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const RaidCandidate &c : found.candidates)
                list.push_back(candidateJson(c, given));
            out["candidates"] = list;
            out["notes"] = found.notes;
            out["bytesRead"] = found.bytesRead;
            out["window"] = found.window;
            printJson(out);
        } else if (found.candidates.empty()) {
            std::printf("no RAID found\n");
            for (const std::string &note : found.notes)
                std::printf("  %s\n", note.c_str());
        } else {
            std::vector<std::vector<std::string>> rows;
            for (std::size_t i = 0; i < found.candidates.size(); ++i) {
                const RaidCandidate &c = found.candidates[i];
                std::string order;
                // Lists the members by layout column, parted by spaces, in the sequence that
                // --member expects.
                for (std::size_t col = 0; col < c.order.size(); ++col)
                    order += (col ? " " : "") + (c.order[col] < 0 ? std::string("-") : given[static_cast<std::size_t>(c.order[col])]);
                // The rank is the place in the candidate list plus one, so rank 1 is the candidate
                // whose evidence is printed and whose layout is saved.
                rows.push_back({std::to_string(i + 1), std::string(raidLevelName(static_cast<RaidLevel>(c.form.level))),
                                std::string(parityLayoutName(static_cast<ParityLayout>(c.form.parityLayout))),
                                stripeSizeText(c.form.stripeIndex), c.form.memberStart,
                                c.form.level == static_cast<int>(RaidLevel::DelayedParity) ? c.form.parityDelay : "",
                                order, c.absentColumn < 0 ? "" : std::to_string(c.absentColumn),
                                fmt::format("{:.0f}", c.score), std::string(raidCertaintyName(c.certainty))});
            }
            std::printf("%s", renderTable({"Rank", "Level", "Layout", "Stripe", "Start", "Delay", "Order", "Absent",
                                           "Score", "Certainty"},
                                          rows)
                                  .c_str());
            std::printf("Evidence for rank 1:\n");
            for (const std::string &e : found.candidates.front().evidence)
                std::printf("  %s\n", e.c_str());
        }
        // Written to stderr so that it does not mix with the table or the JSON on stdout.
        std::fprintf(stderr, "read %llu bytes (first %llu bytes of each member)\n",
                     static_cast<unsigned long long>(found.bytesRead), static_cast<unsigned long long>(found.window));
        // Comes after the report so that both output forms end with the same status, and before
        // the save because front() needs a candidate.
        if (found.candidates.empty()) {
            context.exitCode = kExitError;
            return;
        }
        // The inputs go along so that their paths are protected: --force replaces an existing
        // layout file, not a member.
        if (!o->save.empty())
            saveCandidateLayout(context, o->save, found.candidates.front(), inputs, o->force);
    });
});

} // namespace

} // namespace ks::cli
