// The volume side of a tab: the directory tree grown one level per click,
// the file list, statistics, ticks, copy-out and the file viewers. Two kinds
// of contents fill it: a mounted VMFS volume (VmfsView: mount on a worker,
// found files, filtering) and a guest file system (GuestView); a file of
// either opens as a disk. Items keep a reference text in a hidden column
// that leads back to their entry.
#pragma once

#include "jobs/filter_settings.h"
#include "jobs/volume_tree.h"
#include "partitions/tsk_fs.h"
#include "shell/treelist.h"
#include "vmfs/contents.h"
#include "vmfs/volume.h"

#include <QIcon>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class CKeelstoneLeftTreeCtrl;
class CMainFrame;

// Commands of the volume tabs' menus handled here.
inline constexpr int kCmdOpenAsDisk = 32896;

class VolumeView {
public:
    VolumeView(CKeelstoneLeftTreeCtrl &tree, CMainFrame &frame);
    virtual ~VolumeView();
    VolumeView(const VolumeView &) = delete;
    VolumeView &operator=(const VolumeView &) = delete;

    ks::Device *device() const { return device_; }
    ks::Partition *partition() const { return partition_; }

    // Puts the partition in as the root and opens the contents.
    void start(ks::Device *device, ks::Partition *partition);
    // Lets go of the contents (mount, file system) and the device, before
    // the tab closes or its device goes. The panes are emptied.
    virtual void release();

    void itemClicked(CKeelstoneCtrlCtrl::Item *item);
    // Keyboard browsing: the list follows the tree's current item; a folder
    // row opened (Enter, double-click) selects its tree item; up goes to
    // the parent folder.
    void currentChanged(CKeelstoneCtrlCtrl::Item *item);
    // A .vmdk row opens as a disk; folders open in the tree.
    void openRow(CKeelstoneCtrlCtrl::Item *row);
    void goUp();
    // Ticks of the tree and the list kept in agreement.
    void treeTickChanged(CKeelstoneCtrlCtrl::Item *item);
    void listTickChanged(CKeelstoneCtrlCtrl::Item *row);
    virtual void onCommand(int command);
    virtual void onListCommand(int command);
    // Whether a command of the volume menus works on these contents.
    virtual bool handles(int command) const;

    // The icon of a file row, chosen from the name's MIME type.
    QIcon iconForName(const QString &name) const;
    QIcon folderIcon() const;

protected:
    struct Folder {
        std::string name;
        std::string reference;
    };
    struct Row {
        ks::FileRow row;
        std::uint64_t size = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        bool sizeKnown = true; // false: the size column stays blank
    };
    // The first bytes of a file for the viewers: a buffer of kEntryHeadSize
    // with length bytes read (the rest zero), null when the read failed.
    struct Head {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::uint32_t length = 0;
        std::optional<std::uint64_t> fileSize; // the file's own size, when it has one
    };
    using CopyWork = std::function<ks::CopyOutResult(const ks::CopyProgress &, const ks::CopyOptions &)>;
    // Opens a file as a disk named name, on a worker.
    using DiskOpener = std::function<std::optional<ks::Device>(const std::string &name, std::string &why)>;

    // Opens the contents (on a worker or at once), then builds the tree.
    virtual void open() = 0;
    // Whether the tree's items lead to entries (mounted, scanned, open).
    virtual bool browsable() const = 0;
    virtual std::vector<Folder> topFolders() = 0;
    virtual std::vector<Folder> subfolders(const std::string &reference) = 0;
    virtual std::vector<Row> rows(const std::string &reference) = 0;
    // Whether a reference names an entry.
    virtual bool known(const std::string &reference) const = 0;
    // Whether a folder's entries are at hand; when not, fetch gets them on a
    // worker and the folder is shown once they arrive, if still selected.
    virtual bool listed(const std::string &) const { return true; }
    virtual void fetch(const std::string &) {}
    virtual void showStatistics(const std::vector<std::string> &references, bool list) = 0;
    // The copy job's work, run on a worker with the options the chooser
    // set; null when no reference names an entry.
    virtual CopyWork copyWork(const std::vector<std::string> &references, const std::filesystem::path &destination) = 0;
    virtual bool canHash() const = 0;
    virtual bool canCopy() const { return browsable(); }
    // Reads a file's head on a worker; null when the reference names no file.
    virtual std::function<Head()> headReader(const std::string &reference) = 0;
    // The opener of a file as a disk, and the file's path in the volume;
    // null when the reference names no file.
    virtual DiskOpener diskOpener(const std::string &reference, std::string &path) = 0;

    void buildDirectoryTree();
    void resetPanes();
    void expandSubdirectories(CKeelstoneCtrlCtrl::Item *item);
    void fillFileList(const std::string &reference);
    // The folder's subfolders in the tree and its entries in the list.
    void showFolder(CKeelstoneCtrlCtrl::Item *item);
    void collectTicked(CKeelstoneCtrlCtrl::Item *first, std::vector<std::string> &out) const;
    void copyOut(const std::vector<std::string> &references);
    // Hex view or picture preview of the selected file row.
    void openViewer(bool preview);
    // Opens the file of the row as a disk of the device tab.
    void openAsDisk(CKeelstoneCtrlCtrl::Item *row);
    CKeelstoneCtrlCtrl::Item *treeChild(CKeelstoneCtrlCtrl::Item *parent, const QString &reference) const;
    // "device: partition", as log lines name the tab.
    QString pairName() const;

    CKeelstoneLeftTreeCtrl &tree_;
    CMainFrame &frame_;
    ks::Device *device_ = nullptr;
    ks::Partition *partition_ = nullptr;
    // The tab keeps its own copy: the device's partition list may change
    // (quick scan, scan information, regions) while the tab is open.
    std::unique_ptr<ks::Partition> ownPartition_;
    CKeelstoneCtrlCtrl::Item *shown_ = nullptr; // the tree item the list shows
    bool syncingTicks_ = false;
};

// A VMFS volume mounted on a worker. Disks opened from its files share the
// mount: it stays alive for them after the tab closes.
class VmfsView : public VolumeView {
public:
    using VolumeView::VolumeView;
    ks::VmfsVolume *volume() const { return volume_.get(); }
    void release() override;
    void onCommand(int command) override;
    bool handles(int command) const override;

    ks::FilterSettings filter;
    std::uint32_t filterId = 0;

protected:
    void open() override;
    bool browsable() const override;
    std::vector<Folder> topFolders() override;
    std::vector<Folder> subfolders(const std::string &reference) override;
    std::vector<Row> rows(const std::string &reference) override;
    bool known(const std::string &reference) const override;
    void showStatistics(const std::vector<std::string> &references, bool list) override;
    CopyWork copyWork(const std::vector<std::string> &references, const std::filesystem::path &destination) override;
    bool canHash() const override { return true; }
    bool canCopy() const override;
    std::function<Head()> headReader(const std::string &reference) override;
    DiskOpener diskOpener(const std::string &reference, std::string &path) override;

private:
    bool isVmfs() const;
    ks::VmfsFileEntry *entryOf(const std::string &reference) const;
    std::vector<const ks::VmfsFileEntry *> entriesOf(const std::vector<std::string> &references) const;
    void newVolume();
    void runFilter();
    void scanDeleted();

    std::shared_ptr<ks::VmfsVolume> volume_;
    bool scanned_ = false; // a deleted-file scan ran on this volume
};

// A guest file system (NTFS, FAT, ext4, ...) opened through the guest reader.
// Folders are listed on a worker when first shown (the library may take long
// on a large or damaged folder); deleted names are red.
class GuestView : public VolumeView {
public:
    // The file system is opened on a worker as the tab starts; the tab goes
    // again when nothing the guest reader knows is there.
    GuestView(CKeelstoneLeftTreeCtrl &tree, CMainFrame &frame);
    ks::GuestFileSystem *fileSystem() const { return fs_.get(); }
    void release() override;
    void onCommand(int command) override;
    // A job of this view runs on a worker (opening, listing).
    bool working() const { return working_; }

protected:
    void open() override;
    bool browsable() const override { return fs_ != nullptr; }
    std::vector<Folder> topFolders() override;
    std::vector<Folder> subfolders(const std::string &reference) override;
    std::vector<Row> rows(const std::string &reference) override;
    bool known(const std::string &reference) const override;
    bool listed(const std::string &reference) const override;
    void fetch(const std::string &reference) override;
    void showStatistics(const std::vector<std::string> &references, bool list) override;
    CopyWork copyWork(const std::vector<std::string> &references, const std::filesystem::path &destination) override;
    bool canHash() const override { return true; }
    std::function<Head()> headReader(const std::string &reference) override;
    DiskOpener diskOpener(const std::string &reference, std::string &path) override;

private:
    using Listing = std::optional<ks::GuestListing>;

    const ks::GuestEntry *entryOf(const std::string &reference) const;
    std::optional<std::size_t> indexOf(const std::string &reference) const;
    // The guest path of an entry met ("/docs/a.txt"; the root "/").
    std::string pathOf(std::size_t index) const;
    // The references of a folder's entries; none before it is listed.
    const std::vector<std::size_t> &childrenOf(std::size_t folder) const;
    // Takes a folder's listing in (nothing when it could not be read).
    void adopt(std::size_t folder, Listing listing);
    // Runs work on a worker as a job of the busy rule, then done on the GUI
    // thread before the job ends. The progress window (busy bar, stop
    // button) shows only when the work takes a while, so that quick
    // listings do not flash it. Afterwards the folder selected meanwhile
    // is listed.
    void runJob(const QString &title, std::function<void()> work, std::function<void()> done);
    void listShownFolder();

    // Jobs use it by address: the busy rule keeps it until they end. Disks
    // opened from its files share it: it stays alive for them after the
    // tab closes.
    std::shared_ptr<ks::GuestFileSystem> fs_;

    // Every entry met so far; a reference is an index.
    std::vector<ks::GuestEntry> entries_;
    std::map<std::size_t, std::vector<std::size_t>> children_;
    std::vector<std::size_t> parents_; // by index; the root is its own
    bool working_ = false;
    std::uint64_t jobs_ = 0;  // jobs started, to match the late progress window to its job
    bool stopped_ = false;    // the last job was stopped: nothing is listed after it
    bool opened_ = false;     // the file system was open once in this tab
};
