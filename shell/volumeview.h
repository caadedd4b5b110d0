// The volume side of a tab: mounting the partition on a worker, the
// directory tree grown one level per click, the file list, statistics,
// ticks, filtering and copy-out.
#pragma once

#include "jobs/filter_settings.h"
#include "shell/treelist.h"
#include "vmfs/volume.h"

#include <QIcon>
#include <QString>

#include <memory>
#include <vector>

class CKeelstoneLeftTreeCtrl;
class CMainFrame;

class VolumeView {
public:
    VolumeView(CKeelstoneLeftTreeCtrl &tree, CMainFrame &frame);

    ks::Device *device() const { return device_; }
    ks::Partition *partition() const { return partition_; }
    ks::VmfsVolume *volume() const { return volume_.get(); }

    // Puts the partition in as the root and starts the analysis job.
    void start(ks::Device *device, ks::Partition *partition);
    void itemClicked(CKeelstoneCtrlCtrl::Item *item);
    // Keyboard browsing: the list follows the tree's current item; a folder
    // row opened (Enter, double-click) selects its tree item; up goes to
    // the parent folder.
    void currentChanged(CKeelstoneCtrlCtrl::Item *item);
    void openRow(CKeelstoneCtrlCtrl::Item *row);
    void goUp();
    // Ticks of the tree and the list kept in agreement.
    void treeTickChanged(CKeelstoneCtrlCtrl::Item *item);
    void listTickChanged(CKeelstoneCtrlCtrl::Item *row);
    void onCommand(int command);
    void onListCommand(int command);

    ks::FilterSettings filter;
    std::uint32_t filterId = 0;

    // The icon of a file row, chosen from the name's MIME type.
    QIcon iconForName(const QString &name) const;
    QIcon folderIcon() const;

private:
    bool isVmfs() const;
    void analyse();
    void resetPanes();
    void buildDirectoryTree();
    void expandSubdirectories(CKeelstoneCtrlCtrl::Item *item, const ks::VmfsFileEntry &entry);
    void fillFileList(const ks::VmfsFileEntry &entry);
    ks::VmfsFileEntry *entryOf(const CKeelstoneCtrlCtrl::Item *item, int column) const;
    void collectTicked(CKeelstoneCtrlCtrl::Item *first, std::vector<const ks::VmfsFileEntry *> &out) const;
    void statistics(const std::vector<const ks::VmfsFileEntry *> &entries, bool list);
    void copyOut(std::vector<const ks::VmfsFileEntry *> entries);
    void runFilter();
    void scanDeleted();
    // Hex view or picture preview of the selected file row.
    void openViewer(bool preview);

    CKeelstoneLeftTreeCtrl &tree_;
    CMainFrame &frame_;
    ks::Device *device_ = nullptr;
    ks::Partition *partition_ = nullptr;
    // The tab keeps its own copy: the device's partition list may change
    // (quick scan, scan information, regions) while the tab is open.
    std::unique_ptr<ks::Partition> ownPartition_;
    std::unique_ptr<ks::VmfsVolume> volume_;
    bool scanned_ = false; // a deleted-file scan ran on this volume
    CKeelstoneCtrlCtrl::Item *shown_ = nullptr; // the tree item the list shows
    bool syncingTicks_ = false;
    CKeelstoneCtrlCtrl::Item *treeChild(CKeelstoneCtrlCtrl::Item *parent, const QString &reference) const;
};
