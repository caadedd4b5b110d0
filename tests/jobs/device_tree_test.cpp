#include "jobs/device_tree.h"
#include "jobs/job.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ks {
namespace {

Partition part(const std::string &name, std::uint8_t origin, const std::string &label = "") {
    Partition p;
    p.name = name;
    p.origin = origin;
    p.label = label;
    p.fsName = "VMFS";
    p.sectorSize = 512;
    p.startOffset = 1048576;
    p.sizeBytes = 2097152;
    return p;
}

Device device(const std::string &name, DeviceKind kind, const std::string &serial) {
    Device d;
    d.displayName = name;
    d.path = name;
    d.serial = serial;
    d.kind = kind;
    d.sizeBytes = 4194304;
    return d;
}

TEST(DeviceTree, PartitionPlacementAndColourByOrigin) {
    struct Case {
        std::uint8_t origin;
        Placement placement;
        std::optional<Rgb> colour;
    } cases[] = {
        {0, Placement::Sorted, std::nullopt},   {1, Placement::Sorted, Rgb{0, 200, 0}},
        {2, Placement::Last, Rgb{100, 100, 0}}, {4, Placement::Last, Rgb{255, 0, 0}},
        {8, Placement::Last, Rgb{0, 200, 0}},   {16, Placement::Last, Rgb{0, 200, 0}},
        {3, Placement::None, std::nullopt},     {32, Placement::None, std::nullopt},
    };
    for (const Case &c : cases) {
        PartitionLook look = partitionLook(c.origin);
        EXPECT_EQ(look.placement, c.placement) << int(c.origin);
        EXPECT_EQ(look.colour, c.colour) << int(c.origin);
    }
}

TEST(DeviceTree, SelectionTakesTheFirstExactMatch) {
    DeviceList list;
    list.push_back(device("disk", DeviceKind::PhysicalDisk, "A"));
    list.back().partitions = {part("P1", 0), part("P1", 8)};
    list.push_back(device("disk", DeviceKind::PhysicalDisk, "B"));

    Selection s = resolveSelection(list, "disk", "P1");
    ASSERT_TRUE(s.device);
    EXPECT_EQ(s.device->serial, "A");
    ASSERT_TRUE(s.partition);
    EXPECT_EQ(s.partition->origin, 0);

    EXPECT_FALSE(resolveSelection(list, "Disk", "").device); // case matters
    EXPECT_FALSE(resolveSelection(list, "disk", "p1").partition);
    EXPECT_FALSE(resolveSelection(list, "disk", "").partition);
}

TEST(DeviceTree, RemovingRegionOfRaidWithBlanksInItsName) {
    DeviceList list;
    list.push_back(device("img", DeviceKind::ImageFile, "vmdk"));
    Device &raid = appendVirtualRaid(list);
    EXPECT_EQ(raid.displayName, "Virtual Raid 1");
    raid.partitions = {part("Region0 On Virtual Raid 1", 0, "Region"), part("Region1 On Virtual Raid 1", 0, "Region")};

    RemoveOutcome out = removeItemModel(list, "Region0 On Virtual Raid 1");
    EXPECT_TRUE(out.removedRegion);
    ASSERT_EQ(raid.partitions.size(), 1u);
    EXPECT_EQ(raid.partitions[0].name, "Region1 On Virtual Raid 1");

    out = removeItemModel(list, "Virtual Raid 1");
    EXPECT_TRUE(out.removedRaid);
    EXPECT_EQ(list.size(), 1u);

    out = removeItemModel(list, "gone"); // the device disappeared already
    EXPECT_EQ(out.removedDevice, nullptr);
    EXPECT_EQ(list.size(), 1u);
}

// A source that records, as it closes, whether the device it reads through
// is still in the list.
class ReadingThrough : public ByteSource {
public:
    ReadingThrough(std::string name, const DeviceList &list, std::vector<std::string> &closed)
        : name_(std::move(name)), list_(list), closed_(closed) {}
    ~ReadingThrough() override {
        bool outerThere = !through || std::any_of(list_.begin(), list_.end(), [this](const Device &d) { return &d == through; });
        closed_.push_back(name_ + (outerThere ? "" : " after its device"));
    }
    std::int64_t size() const override { return 512; }
    ReadResult readAt(std::span<std::byte>, std::int64_t) const override { return {}; }
    std::string describe() const override { return name_; }
    const Device *through = nullptr;

private:
    std::string name_;
    const DeviceList &list_;
    std::vector<std::string> &closed_;
};

// A device appended to the list, reading through another one (or none).
Device &nested(DeviceList &list, std::vector<std::string> &closed, const std::string &name, const Device *through) {
    list.push_back(device(name, DeviceKind::ImageFile, "vmdk"));
    auto source = std::make_shared<ReadingThrough>(name, list, closed);
    source->through = through;
    list.back().source = source;
    list.back().readsThrough = through;
    return list.back();
}

TEST(DeviceTree, DevicesReadingThroughOthersGoFirst) {
    std::vector<std::string> closed;
    {
        DeviceList list;
        Device &d0 = nested(list, closed, "d0", nullptr);
        Device &d1 = nested(list, closed, "d1", &d0);
        nested(list, closed, "other", nullptr);
        Device &d2 = nested(list, closed, "d2", &d1);
        nested(list, closed, "d1b", &d0);
        EXPECT_EQ(dependentsOf(list, d0), (std::vector<const Device *>{&list.back(), &d2, &d1}));
        EXPECT_EQ(dependentsOf(list, d2), std::vector<const Device *>{});

        // Removing the outer device takes the disks read through it first.
        RemoveOutcome out = removeItemModel(list, "d0");
        EXPECT_EQ(out.removedDependents.size(), 3u);
        EXPECT_EQ(closed, (std::vector<std::string>{"d1b", "d2", "d1", "d0"}));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list.front().displayName, "other");
    }
    // Let go of all at once, whatever the list's order.
    closed.clear();
    DeviceList list;
    Device &outer = nested(list, closed, "outer", nullptr);
    Device &inner = nested(list, closed, "inner", &outer);
    nested(list, closed, "innermost", &inner);
    list.splice(list.begin(), list, std::next(list.begin())); // inner, outer, innermost
    releaseDevices(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(closed, (std::vector<std::string>{"innermost", "inner", "outer"}));
}

TEST(DeviceTree, VirtualRaidNumbersFollowTheListLength) {
    DeviceList list;
    list.push_back(device("d0", DeviceKind::PhysicalDisk, "s"));
    list.push_back(device("d1", DeviceKind::PhysicalDisk, "s"));
    EXPECT_EQ(appendVirtualRaid(list).displayName, "Virtual Raid 2");
    Device &second = appendVirtualRaid(list);
    EXPECT_EQ(second.displayName, "Virtual Raid 3");
    EXPECT_EQ(second.serial, "3");
    EXPECT_EQ(second.path, "Virtual Raid");
    EXPECT_EQ(newRaidItemTexts(second)[3], "0.0KB");
}

TEST(DeviceTree, MenuRulesFollowTheItem) {
    DeviceList list;
    list.push_back(device("disk", DeviceKind::PhysicalDisk, "S1"));
    list.back().partitions = {part("P0", 0)};
    list.push_back(device("/x.img", DeviceKind::ImageFile, "vmdk"));
    list.back().partitions = {part("Partition0", 8)};

    std::set<int> disk = disabledDeviceMenuCommands(list, false, "disk", "S1");
    EXPECT_TRUE(disk.count(kCmdRemoveItem));
    EXPECT_TRUE(disk.count(kCmdClearFound));
    EXPECT_TRUE(disk.count(kCmdSaveScanInfo));
    EXPECT_FALSE(disk.count(kCmdAddToRaid));

    std::set<int> image = disabledDeviceMenuCommands(list, false, "/x.img", "vmdk");
    EXPECT_TRUE(image.empty());

    std::set<int> raid = disabledDeviceMenuCommands(list, false, "Virtual Raid 2", "2");
    EXPECT_FALSE(raid.count(kCmdRemoveItem));
    EXPECT_TRUE(raid.count(kCmdAddToRaid));
    // Verify reads a device: none stands behind this item yet.
    EXPECT_TRUE(raid.count(kCmdVerify));
    EXPECT_FALSE(disk.count(kCmdVerify));

    EXPECT_TRUE(disabledDeviceMenuCommands(list, true, "P0", "").count(kCmdRemoveItem));
    EXPECT_FALSE(disabledDeviceMenuCommands(list, true, "Region0 On disk", "Region").count(kCmdRemoveItem));
    EXPECT_TRUE(disabledDeviceMenuCommands(list, true, "P0", "").count(kCmdVerify));
    EXPECT_EQ(disabledDeviceMenuCommands(list, true, "P0", "").size(), 8u);
}

TEST(DeviceTree, PropertiesAndVmdkSourceTexts) {
    Device d = device("/x.img", DeviceKind::ImageFile, "vmdk");
    Partition p = part("P0", 0);
    p.sectorSize = 0; // never divides by zero
    std::vector<PropertyRow> rows = partitionProperties(p);
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows[10].value, "2.0 MB (0 sectors)");
    EXPECT_EQ(deviceProperties(d).back().value, "4.0 MB (8192 sectors)");

    VmdkSource whole = vmdkSource(d, nullptr);
    EXPECT_EQ(whole.description, "/x.img ,start position: 0.0 KB size: 4.0 MB");
    EXPECT_EQ(whole.start, 0);
    p.devicePath = "/x.img";
    VmdkSource one = vmdkSource(d, &p);
    EXPECT_EQ(one.description, "/x.img , P0 ,start position: 1.0 MB size: 2.0 MB");
    EXPECT_EQ(one.start, 1048576);
    EXPECT_EQ(one.deviceSize, 4194304);
}

TEST(JobConvention, BusyRuleAndStepOrder) {
    LogBook log;
    ASSERT_TRUE(claimJob(&log));
    EXPECT_FALSE(claimJob(&log));
    EXPECT_TRUE(refuseWhenBusy(&log));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log.rows()[0].message, kBusyWarning);
    EXPECT_EQ(log.rows()[0].level, kLogWarning);
    log.clear();

    jobCancel = true;
    std::vector<std::string> order;
    JobSteps steps{"Scan", "start", [&] { order.push_back(jobCancel ? "cancel" : "work"); },
                   [&] { return std::string("end"); }, [&] { order.push_back("close"); }};
    runJobSteps(&log, steps);
    EXPECT_EQ(order, (std::vector<std::string>{"work", "close"}));
    EXPECT_FALSE(jobBusy.load());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log.rows()[0].message, "start");
    EXPECT_EQ(log.rows()[1].message, "end");
    EXPECT_FALSE(refuseWhenBusy(&log));
}

} // namespace
} // namespace ks
