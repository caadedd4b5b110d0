/*
 * Supplies the texts, colours, property rows and menu rules for a tree of devices and partitions,
 * and carries out changes to the device list behind it. Items are tied to the model by their
 * texts: the display name shown in the first column is what the lookups search for later, so both
 * sides must keep the same format. Removal follows the readsThrough links between devices, and a
 * device must leave the list before the one it reads through. The pointers handed out refer to
 * elements of the list itself and last only while those elements stay in it.
 */
#include "jobs/device_tree.h"

#include "base/format.h"
#include "base/strings.h"
#include "partitions/analyse.h"

#include <fmt/format.h>

#include <algorithm>

namespace ks {

namespace {

// Sectors for the properties rows; a zero sector size gives 0 instead of a
// division by zero.
std::string sizeWithSectors(std::int64_t bytes, std::int64_t sector) {
    // Incomplete sectors are dropped: 1000 bytes with 512-byte sectors shows as 1 sector.
    return fmt::format("{} ({} sectors)", FormatSize(bytes), sector > 0 ? bytes / sector : 0);
}

} // namespace

ItemTexts deviceItemTexts(const Device &device) {
    // The first two columns are the key that findDeviceItem matches, so changing them here breaks
    // the way back from an item to its device.
    return {device.displayName, device.serial, device.path, "0", FormatSize(device.sizeBytes)};
}

ItemTexts partitionItemTexts(const Partition &partition) {
    // The order matches the columns of deviceItemTexts, with the real start offset where a device
    // shows a fixed 0. The name in the first column is what resolveSelection and removeItemModel
    // compare.
    return {partition.name, partition.label, partition.fsName, FormatSize(partition.startOffset),
            FormatSize(partition.sizeBytes)};
}

PartitionLook partitionLook(std::uint8_t origin) {
    // The origin is matched as a whole value, not as a set of bits: 3 is neither 1 nor 2 and falls
    // to the default, which gives no placement.
    switch (origin) {
    case 0: return {Placement::Sorted, std::nullopt};
    case 1: return {Placement::Sorted, Rgb{0, 200, 0}};
    case 2: return {Placement::Last, Rgb{100, 100, 0}};
    case 4: return {Placement::Last, Rgb{255, 0, 0}};
    case 8:
    case 16: return {Placement::Last, Rgb{0, 200, 0}};
    default: return {Placement::None, std::nullopt};
    }
}

std::optional<Rgb> extentDialogColour(std::uint8_t origin) {
    // Not interchangeable with partitionLook: origin 8 is red here but green there.
    switch (origin) {
    case 1:
    case 16: return Rgb{0, 200, 0};
    case 2: return Rgb{100, 100, 0};
    case 4:
    case 8: return Rgb{255, 0, 0};
    default: return std::nullopt;
    }
}

ItemTexts newRaidItemTexts(const Device &device) {
    // Keeps the same first two columns as deviceItemTexts, so findDeviceItem also finds an array
    // that is not built yet. The path column stays blank.
    return {device.displayName, device.serial, "", "0.0KB", FormatSize(device.sizeBytes)};
}

Device *findDeviceItem(DeviceList &list, const std::string &name, const std::string &serial) {
    for (Device &device : list)
        if (device.displayName == name && device.serial == serial)
            return &device;
    return nullptr;
}

Device *findDevice(DeviceList &list, const std::string &name) {
    for (Device &device : list)
        if (device.displayName == name)
            return &device;
    return nullptr;
}

Selection resolveSelection(DeviceList &list, const std::string &deviceName,
                           const std::string &partitionName) {
    Selection selection;
    selection.device = findDevice(list, deviceName);
    // An unknown device leaves both pointers null. An unknown partition name still returns the
    // device, so callers have to test the two separately.
    if (!selection.device || partitionName.empty())
        return selection;
    for (Partition &partition : selection.device->partitions) {
        if (partition.name == partitionName) {
            selection.partition = &partition;
            break;
        }
    }
    return selection;
}

std::vector<PropertyRow> deviceProperties(const Device &device) {
    std::vector<PropertyRow> rows;
    // rfind with position 0 is a starts-with test. The path alone is enough to choose this row,
    // whatever kind the device carries.
    if (device.path.rfind("\\\\.\\Physical", 0) == 0 || device.kind == DeviceKind::PhysicalDisk)
        rows.push_back({resourceString(10006), resourceString(10007)});
    else if (device.kind == DeviceKind::VirtualRaid)
        rows.push_back({resourceString(10008), resourceString(10009)});
    else
        rows.push_back({resourceString(10010), resourceString(10011)});
    if (!device.container.empty())
        rows.push_back({"Container", device.container});
    rows.push_back({resourceString(10012), device.path});
    rows.push_back({resourceString(10013), device.displayName});
    rows.push_back({resourceString(10014), device.serial});
    rows.push_back({resourceString(10015), fmt::format("{} Bytes", device.bytesPerSector)});
    rows.push_back({resourceString(10016), fmt::format("{}", device.partitions.size())});
    rows.push_back({resourceString(10017), sizeWithSectors(device.sizeBytes, device.bytesPerSector)});
    return rows;
}

std::vector<PropertyRow> partitionProperties(const Partition &p) {
    // Rows appear in the order listed here. The start offset goes through the same helper as the
    // size, so it too is shown in bytes and in sectors.
    return {
        {resourceString(10018), resourceString(10019)},
        {resourceString(10020), p.devicePath},
        {resourceString(10021), p.name},
        {resourceString(10022), p.label},
        {resourceString(10023), fsDisplayName(p)},
        {resourceString(10024), fmt::format("{} Bytes", p.blockSize)},
        {resourceString(10025), fmt::format("{} Bytes", p.fsOffsetB)},
        {resourceString(10026), fmt::format("{} Bytes", p.fsValueA)},
        {resourceString(10027), fmt::format("{}", p.fsValueB)},
        {resourceString(10028), fmt::format("{} Bytes", p.fsOffsetA)},
        {resourceString(10029), sizeWithSectors(p.sizeBytes, p.sectorSize)},
        {resourceString(10030), sizeWithSectors(p.startOffset, p.sectorSize)},
        {resourceString(10031), fmt::format("{} Bytes", p.sectorSize)},
    };
}

std::set<int> disabledDeviceMenuCommands(DeviceList &list, bool isChild, const std::string &text0,
                                         const std::string &text1) {
    std::set<int> off;
    if (isChild) {
        // Child items start from a fixed set of disabled commands that does not depend on the
        // list.
        off = {kCmdAddToRaid, kCmdRemoveItem, kCmdRegionTree, kCmdClearFound,
               kCmdRebuildTree, kCmdSaveScanInfo, kCmdOpenScanInfo, kCmdVerify};
        // Only a region can be removed from under a device. Both columns must agree, and the first
        // has the prefix that removeItemModel looks for.
        if (text0.rfind("Region", 0) == 0 && text1 == "Region")
            off.erase(kCmdRemoveItem);
        return off;
    }
    bool raid = text0.rfind("Virtual Raid", 0) == 0;
    if (text1 != "vmdk" && !raid)
        off.insert(kCmdRemoveItem);
    if (raid)
        off.insert(kCmdAddToRaid);
    // Becomes true once any partition has a nonzero origin. An item without a device leaves it
    // false, so clearing and saving scan results are disabled for it too.
    bool found = false;
    const Device *device = findDevice(list, text0);
    if (device)
        for (const Partition &p : device->partitions)
            found = found || p.origin != 0;
    // Verify reads a whole device: an item that stands for none has nothing.
    if (!device || device->sizeBytes <= 0)
        off.insert(kCmdVerify);
    if (!found) {
        off.insert(kCmdClearFound);
        off.insert(kCmdSaveScanInfo);
    }
    return off;
}

RemoveOutcome removeItemModel(DeviceList &list, const std::string &itemText) {
    RemoveOutcome outcome;
    if (itemText.rfind("Region", 0) == 0) {
        // The device name is what follows the first " On ": "Region 2 On Disk 1" gives "Disk 1".
        // The partition is then matched by the complete text, not by the part before it.
        auto on = itemText.find(" On ");
        if (on == std::string::npos)
            return outcome;
        Device *device = findDevice(list, itemText.substr(on + 4));
        if (!device)
            return outcome;
        auto &parts = device->partitions;
        for (auto it = parts.begin(); it != parts.end(); ++it) {
            if (it->name == itemText) {
                parts.erase(it);
                outcome.removedRegion = true;
                // The erase has invalidated the iterator, so the loop must end here; only the
                // first match is removed.
                break;
            }
        }
        return outcome;
    }
    Device *target = findDevice(list, itemText);
    if (!target)
        return outcome;
    // Devices read through this one go first, newest first: each still reads
    // through the devices it was opened from while it closes.
    for (const Device *dependent : dependentsOf(list, *target)) {
        // The address is noted before the device is destroyed. Afterwards it serves only for
        // comparison and must not be dereferenced, which is also true of removedDevice.
        outcome.removedDependents.push_back(dependent);
        list.remove_if([dependent](const Device &d) { return &d == dependent; });
    }
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (&*it != target)
            continue;
        // The partitions are cleared, and an array is reset, while the device is still a live
        // element of the list; the erase comes last.
        clearFoundPartitions(*it);
        it->partitions.clear();
        if (it->kind == DeviceKind::VirtualRaid) {
            resetDevice(*it);
            outcome.removedRaid = true;
        }
        outcome.removedDevice = &*it;
        list.erase(it);
        // Required after the erase, since the iterator can no longer be advanced.
        break;
    }
    return outcome;
}

namespace {

// The members of set in an order they can be let go: each before those it
// reads through (newest first when devices were added after their sources).
std::vector<const Device *> releaseOrder(const DeviceList &list, std::vector<const Device *> set) {
    std::vector<const Device *> out;
    while (!set.empty()) {
        const Device *next = nullptr;
        // Each round searches from the end of the list for a member that no remaining member reads
        // through. With B reading A and C reading B, the result is C, B, A.
        for (auto it = list.rbegin(); it != list.rend() && !next; ++it) {
            const Device *d = &*it;
            bool member = std::find(set.begin(), set.end(), d) != set.end();
            bool needed = std::any_of(set.begin(), set.end(), [d](const Device *o) { return o->readsThrough == d; });
            if (member && !needed)
                next = d;
        }
        // Taking some member anyway makes the set shrink in every round, so the outer loop always
        // ends.
        if (!next) // a loop: cannot happen with devices made one after another
            next = set.front();
        out.push_back(next);
        std::erase(set, next);
    }
    return out;
}

} // namespace

std::vector<const Device *> dependentsOf(const DeviceList &list, const Device &device) {
    std::vector<const Device *> set;
    auto readsThroughAny = [&](const Device &d) {
        return d.readsThrough == &device ||
               std::find(set.begin(), set.end(), d.readsThrough) != set.end();
    };
    // Repeats until a pass adds nothing, because a device may be listed before the one it reads
    // through. For the list C, B, A with C reading B and B reading A, the first pass for A adds B,
    // the second adds C and the third ends the search.
    for (bool grew = true; grew;) {
        grew = false;
        for (const Device &d : list)
            if (d.readsThrough && std::find(set.begin(), set.end(), &d) == set.end() && readsThroughAny(d)) {
                set.push_back(&d);
                grew = true;
            }
    }
    return releaseOrder(list, std::move(set));
}

void releaseDevices(DeviceList &list) {
    // The order is worked out from a separate list of addresses, as the loop below removes
    // elements from the device list itself.
    std::vector<const Device *> all;
    for (const Device &d : list)
        all.push_back(&d);
    for (const Device *d : releaseOrder(list, std::move(all)))
        list.remove_if([d](const Device &e) { return &e == d; });
}

// The description, path, start and length describe either the partition or the whole device,
// whereas deviceSize is the device's in both cases. For a whole device, start keeps its default of
// 0.
VmdkSource vmdkSource(const Device &device, const Partition *partition) {
    VmdkSource source;
    source.deviceSize = device.sizeBytes;
    if (partition) {
        source.description = fmt::format("{} , {} ,start position: {} size: {}", device.displayName,
                                         partition->name, FormatSize(partition->startOffset),
                                         FormatSize(partition->sizeBytes));
        source.path = partition->devicePath;
        source.start = partition->startOffset;
        source.length = partition->sizeBytes;
    } else {
        source.description = fmt::format("{} ,start position: {} size: {}", device.displayName,
                                         FormatSize(0), FormatSize(device.sizeBytes));
        source.path = device.path;
        source.length = device.sizeBytes;
    }
    return source;
}

Device &appendVirtualRaid(DeviceList &list) {
    Device device;
    // Counted before the new device is added: with three devices listed, the name is "Virtual Raid
    // 3" and the serial "3". The name's prefix is what disabledDeviceMenuCommands recognises an
    // array by.
    int n = static_cast<int>(list.size());
    device.kind = DeviceKind::VirtualRaid;
    device.path = "Virtual Raid";
    device.serial = fmt::format("{}", n);
    device.displayName = fmt::format("Virtual Raid {}", n);
    device.bytesPerSector = 512;
    list.push_back(std::move(device));
    // Refers to the element in the list, not to the local device, whose contents have been moved
    // out.
    return list.back();
}

} // namespace ks
