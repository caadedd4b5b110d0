// The device tree's model, free of any window: what each item of the device
// tab shows, how an item's texts lead back to its Device or Partition, the
// properties rows, the context-menu rules and the commands that change the
// device list.
#pragma once

#include "base/log.h"
#include "storage/device.h"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ks {

inline constexpr int kDeviceImage = 13;
inline constexpr Rgb kDeviceColour{0, 0, 60};
inline constexpr Rgb kNewRaidColour{0, 0, 150};

using ItemTexts = std::array<std::string, 5>;

ItemTexts deviceItemTexts(const Device &device);
ItemTexts partitionItemTexts(const Partition &partition);

// Where a partition item goes under its device and how it is drawn.
enum class Placement { Sorted, Last, None };
struct PartitionLook {
    Placement placement = Placement::None;
    std::optional<Rgb> colour; // none: the control's default colour
};
PartitionLook partitionLook(std::uint8_t origin);
// The logical-volume dialog colours found extents by origin: 1 and 16 green,
// 2 olive, 4 and 8 (the quick scan's) red; origin 0 in the default colour.
std::optional<Rgb> extentDialogColour(std::uint8_t origin);

// The items of a virtual RAID that was just created (before it is built).
ItemTexts newRaidItemTexts(const Device &device);

// Names taken from the selected item: with a parent, (parent text, item
// text); otherwise (item text, "").
struct SelectionNames {
    std::string device;
    std::string partition;
};

struct Selection {
    Device *device = nullptr;
    Partition *partition = nullptr;
};

// First device whose displayName equals name exactly, or none.
Device *findDevice(DeviceList &list, const std::string &name);
// First device whose displayName and serial both equal the texts of a root
// item's first two columns, or none.
Device *findDeviceItem(DeviceList &list, const std::string &name, const std::string &serial);
// First device by displayName, then (when partitionName is not empty) the
// first of its partitions whose name equals partitionName.
Selection resolveSelection(DeviceList &list, const std::string &deviceName,
                           const std::string &partitionName);

struct PropertyRow {
    std::string label;
    std::string value;
};
std::vector<PropertyRow> deviceProperties(const Device &device);
std::vector<PropertyRow> partitionProperties(const Partition &partition);

// Commands of the device tab's context menu.
enum DeviceTreeCommand : int {
    kCmdClearFound = 32776,
    kCmdRemoveItem = 32778,
    kCmdOpenScanInfo = 32790,
    kCmdSaveScanInfo = 32791,
    kCmdQuickScanTree = 32803,
    kCmdAddToRaid = 32826,
    kCmdDeviceView = 32834,
    kCmdBusyCheckTree = 32886,
    kCmdRegionTree = 32887,
    kCmdVmdkTree = 32888,
    kCmdRebuildTree = 32891,
    kCmdVerify = 32895,
};

// Commands greyed in the device tab's menu for the item under the pointer
// (column-0 and column-1 texts, and whether it has a parent).
std::set<int> disabledDeviceMenuCommands(DeviceList &list, bool isChild, const std::string &text0,
                                         const std::string &text1);

// What removing a tree item did to the model.
struct RemoveOutcome {
    const Device *removedDevice = nullptr; // address of the device taken out, for the callers' lists
    bool removedRaid = false;              // the RAID form must drop its current RAID
    bool removedRegion = false;
    // Devices read through the removed one, taken out before it.
    std::vector<const Device *> removedDependents;
};
// Removes what the item with this column-0 text stands for: a region
// ("Region..." texts) from the device named after the first " On ", or else
// the device with that displayName, after every device reading through it.
// Unknown texts change nothing.
RemoveOutcome removeItemModel(DeviceList &list, const std::string &itemText);

// The devices reading through device, directly or through others, in the
// order they can be let go: each before the devices it reads through.
std::vector<const Device *> dependentsOf(const DeviceList &list, const Device &device);
// Empties the list, each device before the devices it reads through.
void releaseDevices(DeviceList &list);

// Parameters the Create VMDK dialog opens with.
struct VmdkSource {
    std::string description;
    std::string path;
    std::int64_t start = 0;
    std::int64_t length = 0;
    std::int64_t deviceSize = 0;
};
VmdkSource vmdkSource(const Device &device, const Partition *partition);

// Appends a virtual RAID named after the number of devices already listed.
Device &appendVirtualRaid(DeviceList &list);

} // namespace ks
