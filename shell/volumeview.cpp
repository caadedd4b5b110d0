#include "shell/volumeview.h"

#include "jobs/copy_manifest.h"
#include "jobs/device_tree.h"
#include "jobs/guest_copy.h"
#include "jobs/guest_tree.h"
#include "jobs/hex_picture.h"
#include "jobs/job.h"
#include "jobs/nested_disk.h"
#include "shell/dialogs.h"
#include "shell/guithread.h"
#include "shell/hexview.h"
#include "shell/langpack.h"
#include "shell/mainframe.h"
#include "shell/messages.h"
#include "shell/outputwnd.h"
#include "shell/preview.h"
#include "vmfs/deleted_scan.h"
#include "vmfs/filter.h"

#include <QElapsedTimer>
#include <QFileDialog>
#include <QLocale>
#include <QMimeDatabase>
#include <QSettings>
#include <QTabWidget>
#include <QTimer>

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <thread>

namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

ks::FilterState filterState(const ks::FilterSettings &s, std::uint32_t id) {
    ks::FilterState f;
    f.filterId = id;
    f.categoryFlags = s.categoryFlags;
    f.minSize = s.minSize;
    f.maxSize = s.maxSize;
    f.minTime = static_cast<std::int64_t>(s.minTime);
    f.maxTime = static_cast<std::int64_t>(s.maxTime);
    f.nameMode = s.nameMode;
    f.namePattern = s.namePattern;
    return f;
}

} // namespace

// ---------------------------------------------------------------- both kinds

VolumeView::VolumeView(CKeelstoneLeftTreeCtrl &tree, CMainFrame &frame) : tree_(tree), frame_(frame) {}

VolumeView::~VolumeView() = default;

QString VolumeView::pairName() const {
    return QString("%1: %2").arg(q(device_ ? device_->displayName : ""), q(partition_ ? partition_->name : ""));
}

void VolumeView::start(ks::Device *device, ks::Partition *partition) {
    device_ = device;
    ownPartition_ = partition ? std::make_unique<ks::Partition>(*partition) : nullptr;
    partition_ = ownPartition_.get();
    if (!device || !partition)
        return;
    tree_.deleteAllItems();
    tree_.insertItem(q(partition_->name));
    open();
}

void VolumeView::release() {
    shown_ = nullptr;
    tree_.deleteAllItems();
    if (tree_.rightList())
        tree_.rightList()->deleteAllItems();
    device_ = nullptr;
}

bool VolumeView::handles(int command) const {
    switch (command) {
    case 32850: case 32801: case 32802: case 32783: case 32784: case 32797: case 32799:
    case 32785: case 32786: case 32796: case 32798: case 32852: case 32854: case kCmdOpenAsDisk:
        return true;
    default: return false;
    }
}

void VolumeView::resetPanes() {
    shown_ = nullptr;
    QString root = tree_.rootItem() ? tree_.rootItem()->text(0) : q(partition_ ? partition_->name : "");
    tree_.deleteAllItems();
    if (tree_.rightList())
        tree_.rightList()->deleteAllItems();
    tree_.insertItem(root);
}

void VolumeView::buildDirectoryTree() {
    CKeelstoneCtrlCtrl::Item *root = tree_.rootItem();
    if (!root)
        return;
    if (browsable()) {
        for (const Folder &folder : topFolders()) {
            auto *item = tree_.insertItem(q(folder.name), root);
            tree_.setItemImage(item, 0);
            tree_.setItemText(item, 1, q(folder.reference));
            expandSubdirectories(item);
        }
    }
    if (CKeelstoneCtrlCtrl::Item *first = tree_.childItem(root)) {
        tree_.expandItem(root);
        tree_.selectItem(first);
        if (shown_ != first)
            itemClicked(first);
    }
}

void VolumeView::expandSubdirectories(CKeelstoneCtrlCtrl::Item *item) {
    if (item->text(2) == "1" || !listed(item->text(1).toStdString()))
        return;
    item->setText(2, "1");
    for (const Folder &folder : subfolders(item->text(1).toStdString())) {
        auto *sub = tree_.insertItem(q(folder.name), item);
        tree_.setItemImage(sub, 0);
        tree_.setItemText(sub, 1, q(folder.reference));
    }
}

QIcon VolumeView::folderIcon() const {
    return QIcon::fromTheme("folder", frame_.pack().fileTypeIcon("folder"));
}

QIcon VolumeView::iconForName(const QString &name) const {
    static const QMimeDatabase mimes;
    QMimeType type = mimes.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    QString mime = type.name();
    QString suffix = QFileInfo(name).suffix().toLower();
    QString kind = "generic";
    if (suffix == "vmdk" || suffix == "img" || suffix == "dsk" || suffix == "iso" || suffix == "vmsn" ||
        mime.contains("disk-image") || mime.contains("cd-image"))
        kind = "disk";
    else if (mime.startsWith("text/") || suffix == "vmx" || suffix == "log")
        kind = "text";
    else if (mime.startsWith("image/"))
        kind = "image";
    else if (mime.startsWith("audio/"))
        kind = "audio";
    else if (mime.startsWith("video/"))
        kind = "video";
    else if (mime.contains("zip") || mime.contains("tar") || mime.contains("compressed") || mime.contains("archive"))
        kind = "archive";
    else if (mime.contains("pdf") || mime.contains("msword") || mime.contains("officedocument") || mime.contains("opendocument"))
        kind = "document";
    QIcon fallback = frame_.pack().fileTypeIcon(kind);
    return QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), fallback));
}

void VolumeView::fillFileList(const std::string &reference) {
    CKeelstoneCtrlCtrl *list = tree_.rightList();
    if (!list)
        return;
    list->setUpdatesEnabled(false);
    const QLocale &grouped = frame_.pack().locale();
    for (const Row &each : rows(reference)) {
        const ks::FileRow &row = each.row;
        auto *item = list->insertItem(q(row.texts[0]), CKeelstoneCtrlCtrl::kRoot,
                                      row.folder ? CKeelstoneCtrlCtrl::kSorted : CKeelstoneCtrlCtrl::kAppend);
        for (int c = 1; c < 7; ++c)
            list->setItemText(item, c, q(row.texts[std::size_t(c)]));
        // Sizes with digit grouping; sizes and times sort as numbers,
        // folders first.
        list->setItemText(item, 1, each.sizeKnown ? grouped.toString(qulonglong(each.size)) : QString());
        CKeelstoneCtrlCtrl::setSortKey(item, 1, qint64(each.size));
        CKeelstoneCtrlCtrl::setSortKey(item, 2, qint64(each.modified));
        CKeelstoneCtrlCtrl::setSortKey(item, 3, qint64(each.changed));
        CKeelstoneCtrlCtrl::setSortGroup(item, row.folder ? 0 : 1);
        item->setToolTip(0, q(row.texts[0]));
        list->setItemIcon(item, row.folder ? folderIcon() : iconForName(q(row.texts[0])));
        if (row.red)
            list->setItemTextColor(item, QColor(255, 0, 0));
        // Ticks as the tree has them: all of a ticked folder, and a folder
        // row as its own tree item.
        int tick = shown_ && tree_.check(shown_) == 1 ? 1 : 0;
        if (CKeelstoneCtrlCtrl::Item *folder = row.folder && shown_ ? treeChild(shown_, q(row.texts[5])) : nullptr)
            tick = tree_.check(folder) == 1 ? 1 : tick;
        if (tick)
            list->setCheck(item, tick);
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    }
    list->applySort();
    if (auto *files = dynamic_cast<CKeelstoneRightListCtrl *>(list))
        files->fitColumns();
    list->setUpdatesEnabled(true);
}

void VolumeView::currentChanged(CKeelstoneCtrlCtrl::Item *item) {
    if (item != shown_)
        itemClicked(item);
}

CKeelstoneCtrlCtrl::Item *VolumeView::treeChild(CKeelstoneCtrlCtrl::Item *parent, const QString &reference) const {
    for (int i = 0; parent && i < parent->childCount(); ++i)
        if (parent->child(i)->text(1) == reference)
            return parent->child(i);
    return nullptr;
}

void VolumeView::openRow(CKeelstoneCtrlCtrl::Item *row) {
    if (row && row->text(6) == "1" && row->text(0).endsWith(".vmdk", Qt::CaseInsensitive)) {
        openAsDisk(row);
        return;
    }
    if (!row || row->text(6) != "0" || !shown_)
        return;
    if (CKeelstoneCtrlCtrl::Item *folder = treeChild(shown_, row->text(5))) {
        tree_.expandItem(shown_);
        tree_.selectItem(folder);
        if (shown_ != folder)
            itemClicked(folder);
    }
}

void VolumeView::goUp() {
    CKeelstoneCtrlCtrl::Item *current = tree_.selectedItem();
    CKeelstoneCtrlCtrl::Item *parent = tree_.parentItem(current);
    if (parent && parent != tree_.rootItem())
        tree_.selectItem(parent);
}

void VolumeView::treeTickChanged(CKeelstoneCtrlCtrl::Item *item) {
    CKeelstoneCtrlCtrl *list = tree_.rightList();
    if (syncingTicks_ || !list || !shown_ || !item)
        return;
    syncingTicks_ = true;
    int state = tree_.check(item);
    if (item == shown_ && state != 2) {
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            list->setCheck(list->topLevelItem(i), state);
    } else if (tree_.parentItem(item) == shown_) {
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->topLevelItem(i)->text(5) == item->text(1))
                list->setCheck(list->topLevelItem(i), state == 1 ? 1 : 0);
    }
    syncingTicks_ = false;
}

void VolumeView::listTickChanged(CKeelstoneCtrlCtrl::Item *row) {
    if (syncingTicks_ || !row || row->text(6) != "0" || !shown_)
        return;
    syncingTicks_ = true;
    if (CKeelstoneCtrlCtrl::Item *folder = treeChild(shown_, row->text(5)))
        tree_.setCheck(folder, tree_.rightList()->check(row));
    syncingTicks_ = false;
}

void VolumeView::itemClicked(CKeelstoneCtrlCtrl::Item *item) {
    shown_ = item;
    if (tree_.rightList())
        tree_.rightList()->deleteAllItems();
    if (!partition_ || !item || item == tree_.rootItem() || !browsable())
        return;
    std::string reference = item->text(1).toStdString();
    if (!known(reference))
        return;
    if (listed(reference))
        showFolder(item);
    else
        fetch(reference);
}

void VolumeView::showFolder(CKeelstoneCtrlCtrl::Item *item) {
    expandSubdirectories(item);
    fillFileList(item->text(1).toStdString());
}

void VolumeView::collectTicked(CKeelstoneCtrlCtrl::Item *item, std::vector<std::string> &out) const {
    for (; item; item = tree_.nextSiblingItem(item)) {
        int state = tree_.check(item);
        if (state == 1) {
            if (known(item->text(1).toStdString()))
                out.push_back(item->text(1).toStdString());
        } else if (state == 2) {
            collectTicked(tree_.childItem(item), out);
        }
    }
}

void VolumeView::copyOut(const std::vector<std::string> &references) {
    ks::LogSink *sink = frame_.sink();
    if (ks::refuseWhenBusy(sink) || !canCopy())
        return;
    if (references.empty()) {
        PostLog(sink, "warning", "Nothing is selected or ticked to copy", ks::kLogWarning);
        return;
    }
    keelstone::FileRequest request;
    request.kind = keelstone::FileRequest::Folder;
    QSettings settings;
    bool hash = settings.value("copyOut/hash", false).toBool();
    if (canHash()) {
        request.checkText = "Hash every file (SHA-256, MD5): write SHA256SUMS, MD5SUMS and copy-report.json";
        request.checked = &hash;
    }
    request.folderKey = "copy-out";
    QString folder = keelstone::askFileName(&tree_, request);
    if (folder.isEmpty())
        return;
    if (canHash())
        settings.setValue("copyOut/hash", hash);
    std::filesystem::path destination = folder.toStdString();
    CopyWork work = copyWork(references, destination);
    if (!work) {
        PostLog(sink, "warning", "Nothing is selected or ticked to copy", ks::kLogWarning);
        return;
    }
    CMyProgressDlg *dialog = tree_.progress();
    QString where = folder;
    hash = canHash() && hash;
    std::string devicePath = device_ ? device_->path : std::string();
    std::vector<ks::CopySourceInfo> sources;
    if (device_ && hash)
        sources = ks::copySources(*device_);
    tree_.startJob("Copy out", "Copy", QString("Copy to %1,please wait...").arg(where),
                   [work, dialog, hash, destination, devicePath, sources, sink] {
                       // The window is told at most ten times a second (and at
                       // the end): each hand-over waits for a repaint.
                       auto shown = std::make_shared<QElapsedTimer>();
                       auto current = std::make_shared<std::pair<std::mutex, std::string>>();
                       auto progress = [dialog, shown, current](std::uint64_t done, std::uint64_t total) {
                           if (shown->isValid() && shown->elapsed() < 100 && done < total)
                               return;
                           shown->start();
                           int percent = total ? int(done * 100 / total) : 100;
                           QString item;
                           {
                               std::lock_guard lock(current->first);
                               item = QString::fromStdString(current->second);
                           }
                           runOnGui(dialog, [dialog, percent, done, total, item] {
                               dialog->setPosition(percent);
                               dialog->showCounts(done, total, true, item);
                           });
                       };
                       auto item = [current](const std::string &path) {
                           std::lock_guard lock(current->first);
                           current->second = path;
                       };
                       ks::CopyOptions options;
                       options.hash = hash;
                       options.item = item;
                       ks::CopyOutResult result = work(progress, options);
                       if (hash && !result.canceled)
                           ks::writeCopyManifest(destination, result, devicePath, sources, sink);
                   },
                   [where] { return QString(ks::jobCancel ? "Copy to %1 is canceled" : "Copy to %1 completed").arg(where); });
}

void VolumeView::openViewer(bool preview) {
    ks::LogSink *sink = frame_.sink();
    CKeelstoneCtrlCtrl *list = tree_.rightList();
    if (ks::refuseWhenBusy(sink) || !list || !browsable())
        return;
    CKeelstoneCtrlCtrl::Item *row = list->selectedItem();
    std::function<Head()> read = row ? headReader(row->text(5).toStdString()) : nullptr;
    if (!read || !ks::claimJob(sink))
        return;
    QString name = row->text(0);
    QString title = preview ? "File preview" : "Hex view";
    CMyProgressDlg *dialog = tree_.progress();
    dialog->open(title);
    const keelstone::LanguagePack *pack = &frame_.pack();
    QWidget *owner = &tree_;
    // The worker reads (and decodes) only; the dialog is made on the GUI
    // thread from a queued call, so the worker never waits for it.
    std::thread([sink, read, name, preview, dialog, pack, owner] {
        ks::jobCancel = false;
        Head got = read();
        auto head = std::make_shared<std::unique_ptr<std::uint8_t[]>>(std::move(got.bytes));
        std::shared_ptr<DecodedPicture> picture;
        QString type = QString::fromStdString(ks::picture::typeOfName(name.toStdString()));
        if (*head && preview) {
            // Only the file's own bytes: some decoders (BMP) refuse data longer
            // than the size their header gives.
            picture = std::make_shared<DecodedPicture>(decodePicture(type, head->get(), got.length));
            head->reset();
            QString failure = previewFailureLine(name, type, *picture);
            if (!failure.isEmpty())
                PostLog(sink, "error", failure.toStdString(), ks::kLogError);
        }
        runOnGui(dialog, [dialog] { dialog->hide(); });
        ks::jobBusy = false;
        if (!*head && !picture)
            return;
        std::optional<std::uint64_t> fileSize = got.fileSize;
        QMetaObject::invokeMethod(owner, [pack, owner, name, head, picture, fileSize] {
            if (picture) {
                CFileViewDlg view(*pack, name, std::move(*picture), owner);
                runModal(view);
            } else {
                CHexViewDlg view(*pack, name, std::move(*head), ks::kEntryHeadSize, owner, fileSize);
                runModal(view);
            }
        }, Qt::QueuedConnection);
    }).detach();
}

void VolumeView::onCommand(int command) {
    CKeelstoneCtrlCtrl *list = tree_.rightList();
    auto selectedFolder = [this] {
        std::vector<std::string> out;
        if (CKeelstoneCtrlCtrl::Item *item = tree_.selectedItem(); item && known(item->text(1).toStdString()))
            out.push_back(item->text(1).toStdString());
        return out;
    };
    auto tickedFolders = [this] {
        std::vector<std::string> out;
        // The root item stands for no entry: a ticked root means all of
        // its children, as for the statistics of ticked items.
        if (CKeelstoneCtrlCtrl::Item *root = tree_.rootItem())
            collectTicked(tree_.childItem(root), out);
        return out;
    };
    switch (command) {
    case 32850:
        if (!partition_ || ks::refuseWhenBusy(frame_.sink()))
            return;
        resetPanes();
        open();
        return;
    case 32801:
    case 32802: {
        int state = command == 32801 ? 1 : 0;
        if (CKeelstoneCtrlCtrl::Item *root = tree_.rootItem())
            tree_.setCheck(root, state);
        if (list)
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                list->setCheck(list->topLevelItem(i), state);
        return;
    }
    case 32783: showStatistics(selectedFolder(), false); return;
    case 32784: showStatistics(tickedFolders(), false); return;
    case 32797: copyOut(selectedFolder()); return;
    case 32799: copyOut(tickedFolders()); return;
    default: return;
    }
}

void VolumeView::onListCommand(int command) {
    CKeelstoneCtrlCtrl *list = tree_.rightList();
    if (!list)
        return;
    std::vector<std::string> selected, ticked;
    for (CKeelstoneCtrlCtrl::Item *item : list->selectedItemsInOrder())
        if (known(item->text(5).toStdString()))
            selected.push_back(item->text(5).toStdString());
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->check(list->topLevelItem(i)) == 1 && known(list->topLevelItem(i)->text(5).toStdString()))
            ticked.push_back(list->topLevelItem(i)->text(5).toStdString());
    switch (command) {
    case 32785: {
        std::vector<std::string> one;
        if (CKeelstoneCtrlCtrl::Item *row = list->selectedItem(); row && known(row->text(5).toStdString()))
            one.push_back(row->text(5).toStdString());
        showStatistics(one, true);
        return;
    }
    case 32786: showStatistics(ticked, true); return;
    case 32796: openViewer(false); return;
    case 32798: openViewer(true); return;
    case 32852: copyOut(selected); return;
    case 32854: copyOut(ticked); return;
    case kCmdOpenAsDisk: openAsDisk(list->selectedItem()); return;
    default: return;
    }
}

void VolumeView::openAsDisk(CKeelstoneCtrlCtrl::Item *row) {
    ks::LogSink *sink = frame_.sink();
    if (ks::refuseWhenBusy(sink) || !canCopy() || !row || row->text(6) != "1" || !device_ || !partition_)
        return;
    std::string path;
    DiskOpener opener = diskOpener(row->text(5).toStdString(), path);
    if (!opener)
        return;
    std::string name = ks::nestedDiskName(*device_, *partition_, path);
    if (ks::Device *open = ks::findDevice(frame_.deviceList, name)) {
        PostLog(sink, "warning", fmt::format("Open as disk: {} is open already", name), ks::kLogWarning);
        frame_.showDevice(open);
        return;
    }
    auto result = std::make_shared<std::optional<ks::Device>>();
    auto why = std::make_shared<std::string>();
    CMainFrame *frame = &frame_;
    tree_.startJob("Open as disk", "Open", QString("Open as disk: %1,please wait...").arg(q(name)),
                   [opener, name, result, why, frame, sink] {
                       *result = opener(name, *why);
                       if (!*result)
                           PostLog(sink, "error", fmt::format("Open as disk: {} failed: {}", name, *why), ks::kLogError);
                       else
                           runOnGui(frame, [frame, result] { frame->addDevice(std::move(**result)); });
                   },
                   [result, name] {
                       return QString(*result ? "Open as disk: %1 completed" : "Open as disk: %1 failed").arg(q(name));
                   });
}

// ---------------------------------------------------------------- VMFS

bool VmfsView::isVmfs() const { return partition_ && partition_->fsName == "VMFS"; }

bool VmfsView::browsable() const { return volume_ && (isVmfs() || scanned_); }

bool VmfsView::canCopy() const { return volume_ && isVmfs(); }

bool VmfsView::handles(int command) const {
    switch (command) {
    case 32838: case 32828: case 32667: return true;
    default: return VolumeView::handles(command);
    }
}

void VmfsView::release() {
    VolumeView::release();
    // Disks opened from files of the volume keep the mount.
    volume_.reset();
}

void VmfsView::newVolume() {
    // The volume reads through its own copy of the partition: disks opened
    // from its files may keep it after the tab has gone.
    struct Mounted {
        ks::Partition partition;
        ks::VmfsVolume volume;
    };
    auto mounted = std::make_shared<Mounted>();
    mounted->partition = *partition_;
    mounted->volume.log = frame_.sink();
    mounted->volume.device = device_;
    mounted->volume.partition = &mounted->partition;
    volume_ = std::shared_ptr<ks::VmfsVolume>(mounted, &mounted->volume);
}

void VmfsView::open() {
    if (!device_ || !partition_)
        return;
    if (ks::refuseWhenBusy(frame_.sink()))
        return;
    filter.categoryFlags = 0xFF;
    newVolume();
    scanned_ = false;
    QString pair = pairName();
    ks::LogSink *sink = frame_.sink();
    ks::VmfsVolume *volume = volume_.get();
    bool vmfs = isVmfs();
    ks::FilterState state = filterState(filter, filterId);
    std::string fsName = partition_->fsName;
    tree_.startJob("Analyse File system", "File System", QString("Analyse: %1,please wait...").arg(pair),
                   [this, sink, volume, vmfs, pair, state, fsName] {
                       if (vmfs)
                           ks::mountVolume(*volume);
                       if (ks::jobCancel)
                           PostLog(sink, "File System", QString("Analyse: %1 is canceled").arg(pair).toStdString(), ks::kLogInfo);
                       PostLog(sink, "File System", QString("Mount: %1 files,please wait...").arg(pair).toStdString(), ks::kLogInfo);
                       if (vmfs)
                           ks::markEntries(*volume, fsName, state);
                       runOnGui(&tree_, [this] { buildDirectoryTree(); });
                   },
                   [pair] { return QString("%1 Analyse and Mount completed").arg(pair); });
}

ks::VmfsFileEntry *VmfsView::entryOf(const std::string &reference) const {
    return volume_ ? ks::entryByReference(*volume_, reference) : nullptr;
}

bool VmfsView::known(const std::string &reference) const { return entryOf(reference) != nullptr; }

std::vector<const ks::VmfsFileEntry *> VmfsView::entriesOf(const std::vector<std::string> &references) const {
    std::vector<const ks::VmfsFileEntry *> out;
    for (const std::string &reference : references)
        if (const ks::VmfsFileEntry *entry = entryOf(reference))
            out.push_back(entry);
    return out;
}

std::vector<VolumeView::Folder> VmfsView::topFolders() {
    std::vector<Folder> out;
    for (std::uint64_t key : {ks::kMetafilesKey, ks::kRootKey, ks::kFoundFilesKey})
        for (ks::VmfsFileEntry *entry : ks::topContainers(*volume_, key))
            out.push_back({entry->name, ks::entryReference(*entry)});
    return out;
}

std::vector<VolumeView::Folder> VmfsView::subfolders(const std::string &reference) {
    std::vector<Folder> out;
    if (const ks::VmfsFileEntry *entry = entryOf(reference))
        for (ks::VmfsFileEntry *child : ks::subdirectories(*entry, filterId))
            out.push_back({child->name, ks::entryReference(*child)});
    return out;
}

std::vector<VolumeView::Row> VmfsView::rows(const std::string &reference) {
    std::vector<Row> out;
    if (const ks::VmfsFileEntry *entry = entryOf(reference))
        for (ks::VmfsFileEntry *child : ks::listedChildren(*entry, filterId))
            out.push_back({ks::fileRow(*child), child->size, child->modifyTime, child->changeTime});
    return out;
}

void VmfsView::showStatistics(const std::vector<std::string> &references, bool list) {
    ks::EntryCount count;
    ks::CountRule rule = list ? ks::CountRule::List : ks::CountRule::Tree;
    if (isVmfs())
        for (const ks::VmfsFileEntry *entry : entriesOf(references))
            ks::countEntry(*entry, filterId, rule, count);
    keelstone::showMessage(&tree_, "statistical results", q(ks::statisticsText(count, rule)));
}

VolumeView::CopyWork VmfsView::copyWork(const std::vector<std::string> &references,
                                        const std::filesystem::path &destination) {
    std::vector<const ks::VmfsFileEntry *> entries = entriesOf(references);
    if (entries.empty())
        return nullptr;
    ks::VmfsVolume *volume = volume_.get();
    return [volume, entries, destination](const ks::CopyProgress &progress, const ks::CopyOptions &options) {
        return ks::copyOut(*volume, entries, destination, progress, &ks::jobCancel, options);
    };
}

std::function<VolumeView::Head()> VmfsView::headReader(const std::string &reference) {
    ks::VmfsFileEntry *entry = entryOf(reference);
    if (!entry)
        return nullptr;
    ks::VmfsVolume *volume = volume_.get();
    return [volume, entry] {
        Head head;
        // A file shorter than the head is read for its own length, so that a
        // successful view logs no "Beyond the file size" and files kept in
        // their descriptor show their bytes; the rest of the head stays zero.
        // Found files are read whole: the view continues past their run.
        std::uint32_t wanted = ks::kEntryHeadSize;
        if (entry->source == 0 && entry->size > 0 && entry->size < ks::kEntryHeadSize)
            wanted = std::uint32_t(entry->size);
        head.bytes = ks::readEntryHead(*volume, *entry, wanted);
        if (head.bytes && wanted < ks::kEntryHeadSize) {
            auto whole = std::make_unique<std::uint8_t[]>(ks::kEntryHeadSize);
            std::copy(head.bytes.get(), head.bytes.get() + wanted, whole.get());
            head.bytes = std::move(whole);
        }
        head.length = wanted;
        if (entry->source == 0)
            head.fileSize = entry->size;
        return head;
    };
}

void VmfsView::scanDeleted() {
    ks::LogSink *sink = frame_.sink();
    if (ks::refuseWhenBusy(sink) || !partition_)
        return;
    resetPanes();
    // Never mounted: the scan finds no headers and adds an empty container.
    if (!volume_)
        newVolume();
    // Found files are listed whatever the partition's file system says.
    scanned_ = true;
    ks::VmfsVolume *volume = volume_.get();
    QString name = q(partition_->name);
    // Under a filter applied earlier, the new found files are put through the
    // same filter; they would otherwise carry no mark and never be listed.
    std::optional<ks::FilterState> refilter;
    if (filterId != 0)
        refilter = filterState(filter, filterId);
    std::string fsName = partition_->fsName;
    tree_.startJob("Scan delete file", "Scan", QString("Scan delete file: %1,please wait...").arg(name),
                   [this, volume, refilter, fsName, progress = tree_.jobProgress()] {
                       ks::scanDeletedFiles(*volume, progress);
                       std::vector<ks::VmfsFileEntry *> found = ks::topContainers(*volume, ks::kFoundFilesKey);
                       PostLog(volume->log, "Scan",
                               fmt::format("Scan delete file: {} found file(s)", found.empty() ? 0 : found.back()->children.size()),
                               ks::kLogInfo);
                       if (refilter)
                           ks::markEntries(*volume, fsName, *refilter);
                       runOnGui(&tree_, [this] { buildDirectoryTree(); });
                   },
                   [name] { return QString("Scan delete file: %1 completed").arg(name); });
}

void VmfsView::runFilter() {
    ks::LogSink *sink = frame_.sink();
    if (ks::refuseWhenBusy(sink))
        return;
    if (!volume_ || !partition_)
        return;
    filter = frame_.settings()->read(filter);
    ++filterId;
    resetPanes();
    ks::VmfsVolume *volume = volume_.get();
    ks::FilterState state = filterState(filter, filterId);
    std::string fsName = partition_->fsName;
    QString pair = pairName();
    tree_.startJob(QString(), "Select", QString("filter: %1 files,please wait...").arg(pair),
                   [this, volume, state, fsName] {
                       ks::markEntries(*volume, fsName, state);
                       runOnGui(&tree_, [this] { buildDirectoryTree(); });
                   },
                   [pair] { return QString("filter: %1 files completed").arg(pair); });
}

VolumeView::DiskOpener VmfsView::diskOpener(const std::string &reference, std::string &path) {
    const ks::VmfsFileEntry *entry = entryOf(reference);
    if (!entry || !volume_)
        return nullptr;
    path = ks::volumePathOf(*volume_, *entry);
    // The disk keeps the volume from here; the job lets go of its own hold
    // before it ends (its closure is destroyed on the worker).
    return [volume = volume_, path](const std::string &name, std::string &why) mutable {
        std::optional<ks::Device> disk = ks::openNestedDisk(volume, path, name, why);
        volume.reset();
        return disk;
    };
}

void VmfsView::onCommand(int command) {
    switch (command) {
    case 32850:
        if (!partition_ || ks::refuseWhenBusy(frame_.sink()))
            return;
        filterId = 0;
        VolumeView::onCommand(command);
        return;
    case 32838: scanDeleted(); return;
    case 32828:
        if (!ks::refuseWhenBusy(frame_.sink()) && partition_ && device_)
            tree_.extractFreeSpace(device_, *partition_, volume_.get());
        return;
    case 32667: runFilter(); return;
    default: VolumeView::onCommand(command); return;
    }
}

// ---------------------------------------------------------------- guest

namespace {

std::string referenceOf(std::size_t index) { return std::to_string(index); }

} // namespace

GuestView::GuestView(CKeelstoneLeftTreeCtrl &tree, CMainFrame &frame) : VolumeView(tree, frame) {}

std::string GuestView::pathOf(std::size_t index) const {
    std::string path;
    for (std::size_t at = index; at != 0 && at < entries_.size(); at = parents_[at])
        path = "/" + entries_[at].name + path;
    return path.empty() ? "/" : path;
}

void GuestView::release() {
    VolumeView::release();
    children_.clear();
    entries_.clear();
    parents_.clear();
    fs_.reset();
}

void GuestView::open() {
    children_.clear();
    entries_.clear();
    parents_.clear();
    ks::LogSink *sink = frame_.sink();
    if (!device_ || !partition_ || !ks::claimJob(sink))
        return;
    // The file system is opened on the worker with the root's listing: as
    // the tab starts, and anew for Analyse Volume Again.
    ks::GuestFileSystem *fs = fs_.get();
    const bool first = fs == nullptr && !opened_;
    auto opened = std::make_shared<std::unique_ptr<ks::GuestFileSystem>>();
    auto listing = std::make_shared<Listing>();
    ks::Device *device = device_;
    ks::Partition partition = *partition_;
    std::string pair = pairName().toStdString();
    runJob("Analyse File system",
           [fs, opened, listing, device, partition, pair, sink] {
               ks::GuestFileSystem *use = fs;
               if (!use) {
                   std::string why;
                   *opened = ks::GuestFileSystem::open(*device, partition, sink, why);
                   use = opened->get();
                   if (!use) {
                       PostLog(sink, "error", fmt::format("Analyse: {} failed: {}", pair, why), ks::kLogError);
                       return;
                   }
               }
               PostLog(sink, "File System", fmt::format("Analyse: {} holds {}", pair, use->typeName()), ks::kLogInfo);
               *listing = use->list(use->root());
           },
           [this, opened, listing, first] {
               if (*opened)
                   fs_ = std::move(*opened);
               if (!fs_) {
                   // The reason is in the log; a tab opened for nothing goes.
                   if (first)
                       frame_.closeVolumeTabLater(&tree_);
                   return;
               }
               opened_ = true;
               // The root shows as Root, as a VMFS volume's does; copied
               // out, it is a folder of that name.
               ks::GuestEntry root = fs_->root();
               root.name = "Root";
               entries_.push_back(root);
               parents_.push_back(0);
               if (!ks::jobCancel)
                   adopt(0, std::move(*listing));
               buildDirectoryTree();
           });
}

void GuestView::runJob(const QString &title, std::function<void()> work, std::function<void()> done) {
    ks::jobCancel = false;
    working_ = true;
    stopped_ = false;
    const std::uint64_t job = ++jobs_;
    CMyProgressDlg *dialog = tree_.progress();
    QTimer::singleShot(400, &tree_, [this, job, dialog, title] {
        if (!working_ || job != jobs_)
            return;
        // Opening the window clears the stop flag: a stop asked for before
        // (the stop command) stays.
        const bool stop = ks::jobCancel;
        dialog->open(title);
        dialog->setRange(0); // no count is known: a busy bar
        if (stop)
            ks::jobCancel = true;
    });
    QObject *owner = &tree_;
    COutputWnd *pane = frame_.log();
    // After the work the worker touches nothing of the view: done may
    // close the tab.
    std::thread([this, owner, dialog, pane, work = std::move(work), done = std::move(done)] {
        work();
        runOnGui(owner, [this, owner, dialog, pane, &done] {
            // The worker's log lines first.
            if (pane)
                pane->sync();
            working_ = false;
            stopped_ = ks::jobCancel;
            dialog->hide();
            done();
            ks::jobBusy = false;
            // Not before: listing what was selected meanwhile is a job of its own.
            QMetaObject::invokeMethod(owner, [this] { listShownFolder(); }, Qt::QueuedConnection);
        });
    }).detach();
}

void GuestView::listShownFolder() {
    if (stopped_ || working_ || ks::jobBusy || !shown_)
        return;
    std::string reference = shown_->text(1).toStdString();
    if (known(reference) && !listed(reference))
        fetch(reference);
}

std::optional<std::size_t> GuestView::indexOf(const std::string &reference) const {
    std::size_t index = 0;
    auto [end, error] = std::from_chars(reference.data(), reference.data() + reference.size(), index);
    if (reference.empty() || error != std::errc() || end != reference.data() + reference.size() ||
        index >= entries_.size())
        return std::nullopt;
    return index;
}

const ks::GuestEntry *GuestView::entryOf(const std::string &reference) const {
    std::optional<std::size_t> index = indexOf(reference);
    return index ? &entries_[*index] : nullptr;
}

bool GuestView::known(const std::string &reference) const { return entryOf(reference) != nullptr; }

bool GuestView::listed(const std::string &reference) const {
    std::optional<std::size_t> index = indexOf(reference);
    return !index || !entries_[*index].folder || children_.count(*index) != 0;
}

void GuestView::fetch(const std::string &reference) {
    std::optional<std::size_t> index = indexOf(reference);
    // While a job of this view runs, the folder selected is listed after it.
    if (!index || working_ || !fs_ || !ks::claimJob(frame_.sink()))
        return;
    std::size_t folder = *index;
    ks::GuestFileSystem *fs = fs_.get();
    ks::GuestEntry entry = entries_[folder];
    auto listing = std::make_shared<Listing>();
    QString path = q(pathOf(folder));
    ks::LogSink *sink = frame_.sink();
    runJob(QString("List folder %1").arg(path), [fs, entry, listing] { *listing = fs->list(entry); },
           [this, folder, listing, path, sink] {
               if (ks::jobCancel) {
                   PostLog(sink, "Guest", QString("List folder %1 is canceled").arg(path).toStdString(), ks::kLogInfo);
                   return;
               }
               adopt(folder, std::move(*listing));
               if (shown_ && shown_->text(1) == q(referenceOf(folder)))
                   showFolder(shown_);
           });
}

void GuestView::adopt(std::size_t folder, Listing listing) {
    std::vector<std::size_t> &children = children_[folder];
    if (!listing)
        return;
    for (ks::GuestEntry &child : listing->entries) {
        children.push_back(entries_.size());
        entries_.push_back(std::move(child));
        parents_.push_back(folder);
    }
}

const std::vector<std::size_t> &GuestView::childrenOf(std::size_t folder) const {
    static const std::vector<std::size_t> none;
    auto at = children_.find(folder);
    return at == children_.end() ? none : at->second;
}

std::vector<VolumeView::Folder> GuestView::topFolders() {
    if (entries_.empty())
        return {};
    return {{entries_[0].name, referenceOf(0)}};
}

std::vector<VolumeView::Folder> GuestView::subfolders(const std::string &reference) {
    std::vector<Folder> out;
    if (!entryOf(reference))
        return out;
    for (std::size_t child : childrenOf(std::stoul(reference)))
        if (entries_[child].folder)
            out.push_back({entries_[child].name, referenceOf(child)});
    return out;
}

std::vector<VolumeView::Row> GuestView::rows(const std::string &reference) {
    std::vector<Row> out;
    if (!entryOf(reference))
        return out;
    for (std::size_t child : childrenOf(std::stoul(reference))) {
        const ks::GuestEntry &e = entries_[child];
        out.push_back({ks::guestFileRow(e, referenceOf(child)), e.size, e.modifyTime, e.changeTime, e.metaError.empty()});
    }
    return out;
}

void GuestView::showStatistics(const std::vector<std::string> &references, bool list) {
    ks::LogSink *sink = frame_.sink();
    if (!fs_ || ks::refuseWhenBusy(sink))
        return;
    std::vector<ks::GuestEntry> entries;
    for (const std::string &reference : references)
        if (const ks::GuestEntry *entry = entryOf(reference))
            entries.push_back(*entry);
    // Folders are listed from the file system: counted on a worker.
    ks::GuestFileSystem *fs = fs_.get();
    ks::CountRule rule = list ? ks::CountRule::List : ks::CountRule::Tree;
    QWidget *owner = &tree_;
    QString pair = pairName();
    tree_.startJob(QString(), "Statistics", QString("Statistics: %1,please wait...").arg(pair),
                   [fs, entries, rule, owner] {
                       ks::EntryCount count = ks::countGuestEntries(*fs, entries);
                       QString text = q(ks::statisticsText(count, rule));
                       // Shown once the job has ended, so the box does not hold it.
                       QMetaObject::invokeMethod(owner, [owner, text] {
                           keelstone::showMessage(owner, "statistical results", text);
                       }, Qt::QueuedConnection);
                   },
                   [pair] { return QString("Statistics: %1 completed").arg(pair); });
}

VolumeView::CopyWork GuestView::copyWork(const std::vector<std::string> &references,
                                         const std::filesystem::path &destination) {
    std::vector<ks::GuestCopyItem> items;
    for (const std::string &reference : references)
        if (const ks::GuestEntry *entry = entryOf(reference))
            items.push_back({*entry, pathOf(std::stoul(reference))});
    if (items.empty() || !fs_)
        return nullptr;
    ks::GuestFileSystem *fs = fs_.get();
    return [fs, items, destination](const ks::CopyProgress &progress, const ks::CopyOptions &options) {
        return ks::copyGuestOut(*fs, items, destination, progress, &ks::jobCancel, options);
    };
}

std::function<VolumeView::Head()> GuestView::headReader(const std::string &reference) {
    const ks::GuestEntry *found = entryOf(reference);
    if (!found || found->folder || !fs_)
        return nullptr;
    ks::GuestEntry entry = *found;
    ks::GuestFileSystem *fs = fs_.get();
    return [fs, entry] {
        Head head;
        head.fileSize = entry.size;
        auto bytes = std::make_unique<std::uint8_t[]>(ks::kEntryHeadSize);
        std::uint64_t wanted = std::min<std::uint64_t>(entry.size, ks::kEntryHeadSize);
        std::uint64_t done = 0;
        while (done < wanted) {
            std::int64_t got = fs->read(entry, done, bytes.get() + done, std::size_t(wanted - done));
            if (got <= 0)
                break;
            done += std::uint64_t(got);
        }
        // A file that cannot be read shows nothing; the reader logged why.
        if (done < wanted && done == 0)
            return head;
        head.bytes = std::move(bytes);
        head.length = std::uint32_t(done);
        return head;
    };
}

VolumeView::DiskOpener GuestView::diskOpener(const std::string &reference, std::string &path) {
    const ks::GuestEntry *entry = entryOf(reference);
    if (!entry || entry->folder || !fs_ || !device_)
        return nullptr;
    path = pathOf(*indexOf(reference));
    // As for a VMFS file: the disk keeps the file system, the job does not.
    return [fs = fs_, device = device_, path](const std::string &name, std::string &why) mutable {
        std::optional<ks::Device> disk = ks::openGuestDisk(fs, *device, path, name, why);
        fs.reset();
        return disk;
    };
}

void GuestView::onCommand(int command) {
    switch (command) {
    case 32850:
        if (!partition_ || ks::refuseWhenBusy(frame_.sink()))
            return;
        // The file system is opened again from the device.
        fs_.reset();
        VolumeView::onCommand(command);
        return;
    case 32838:
    case 32828:
    case 32667:
        PostLog(frame_.sink(), "warning", "This command works on VMFS volumes only", ks::kLogWarning);
        return;
    default: VolumeView::onCommand(command); return;
    }
}
