#include "shell/volumeview.h"

#include "jobs/job.h"
#include "shell/dialogs.h"
#include "jobs/volume_tree.h"
#include "shell/guithread.h"
#include "shell/hexview.h"
#include "jobs/hex_picture.h"
#include "shell/preview.h"
#include "shell/langpack.h"
#include "shell/mainframe.h"
#include "shell/messages.h"
#include "jobs/copy_manifest.h"
#include "vmfs/contents.h"
#include "vmfs/deleted_scan.h"
#include "vmfs/filter.h"

#include <QSettings>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLocale>
#include <QMimeDatabase>

#include <fmt/format.h>

#include <mutex>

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

QString names(const ks::Device *device, const ks::Partition *partition) {
    return QString("%1: %2").arg(q(device ? device->displayName : ""), q(partition ? partition->name : ""));
}

} // namespace

VolumeView::VolumeView(CKeelstoneLeftTreeCtrl &tree, CMainFrame &frame) : tree_(tree), frame_(frame) {}

bool VolumeView::isVmfs() const { return partition_ && partition_->fsName == "VMFS"; }

void VolumeView::start(ks::Device *device, ks::Partition *partition) {
    device_ = device;
    ownPartition_ = partition ? std::make_unique<ks::Partition>(*partition) : nullptr;
    partition_ = ownPartition_.get();
    if (!device || !partition)
        return;
    tree_.deleteAllItems();
    tree_.insertItem(q(partition_->name));
    analyse();
}

void VolumeView::resetPanes() {
    shown_ = nullptr;
    QString root = tree_.rootItem() ? tree_.rootItem()->text(0) : q(partition_ ? partition_->name : "");
    tree_.deleteAllItems();
    if (tree_.rightList())
        tree_.rightList()->deleteAllItems();
    tree_.insertItem(root);
}

void VolumeView::analyse() {
    if (!device_ || !partition_)
        return;
    if (ks::refuseWhenBusy(frame_.sink()))
        return;
    filter.categoryFlags = 0xFF;
    volume_ = std::make_unique<ks::VmfsVolume>();
    volume_->log = frame_.sink();
    volume_->device = device_;
    volume_->partition = partition_;
    scanned_ = false;
    QString pair = names(device_, partition_);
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

void VolumeView::buildDirectoryTree() {
    CKeelstoneCtrlCtrl::Item *root = tree_.rootItem();
    if (!root)
        return;
    if ((isVmfs() || scanned_) && volume_) {
        for (std::uint64_t key : {ks::kMetafilesKey, ks::kRootKey, ks::kFoundFilesKey}) {
            for (ks::VmfsFileEntry *entry : ks::topContainers(*volume_, key)) {
                auto *item = tree_.insertItem(q(entry->name), root);
                tree_.setItemImage(item, 0);
                tree_.setItemText(item, 1, q(ks::entryReference(*entry)));
                expandSubdirectories(item, *entry);
            }
        }
    }
    if (CKeelstoneCtrlCtrl::Item *first = tree_.childItem(root)) {
        tree_.expandItem(root);
        tree_.selectItem(first);
        if (shown_ != first)
            itemClicked(first);
    }
}

ks::VmfsFileEntry *VolumeView::entryOf(const CKeelstoneCtrlCtrl::Item *item, int column) const {
    if (!item || !volume_)
        return nullptr;
    return ks::entryByReference(*volume_, item->text(column).toStdString());
}

void VolumeView::expandSubdirectories(CKeelstoneCtrlCtrl::Item *item, const ks::VmfsFileEntry &entry) {
    if (item->text(2) == "1")
        return;
    item->setText(2, "1");
    for (ks::VmfsFileEntry *child : ks::subdirectories(entry, filterId)) {
        auto *sub = tree_.insertItem(q(child->name), item);
        tree_.setItemImage(sub, 0);
        tree_.setItemText(sub, 1, q(ks::entryReference(*child)));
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

void VolumeView::fillFileList(const ks::VmfsFileEntry &entry) {
    CKeelstoneCtrlCtrl *list = tree_.rightList();
    if (!list)
        return;
    list->setUpdatesEnabled(false);
    const QLocale grouped(QLocale::English);
    for (ks::VmfsFileEntry *child : ks::listedChildren(entry, filterId)) {
        ks::FileRow row = ks::fileRow(*child);
        auto *item = list->insertItem(q(row.texts[0]), CKeelstoneCtrlCtrl::kRoot,
                                      row.folder ? CKeelstoneCtrlCtrl::kSorted : CKeelstoneCtrlCtrl::kAppend);
        for (int c = 1; c < 7; ++c)
            list->setItemText(item, c, q(row.texts[std::size_t(c)]));
        // Sizes with digit grouping; sizes and times sort as numbers,
        // folders first.
        list->setItemText(item, 1, grouped.toString(qulonglong(child->size)));
        CKeelstoneCtrlCtrl::setSortKey(item, 1, qint64(child->size));
        CKeelstoneCtrlCtrl::setSortKey(item, 2, qint64(child->modifyTime));
        CKeelstoneCtrlCtrl::setSortKey(item, 3, qint64(child->changeTime));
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
    if (!partition_ || !item || item == tree_.rootItem() || !(isVmfs() || scanned_))
        return;
    ks::VmfsFileEntry *entry = entryOf(item, 1);
    if (!entry)
        return;
    expandSubdirectories(item, *entry);
    fillFileList(*entry);
}

void VolumeView::collectTicked(CKeelstoneCtrlCtrl::Item *item, std::vector<const ks::VmfsFileEntry *> &out) const {
    for (; item; item = tree_.nextSiblingItem(item)) {
        int state = tree_.check(item);
        if (state == 1) {
            if (const ks::VmfsFileEntry *entry = entryOf(item, 1))
                out.push_back(entry);
        } else if (state == 2) {
            collectTicked(tree_.childItem(item), out);
        }
    }
}

void VolumeView::statistics(const std::vector<const ks::VmfsFileEntry *> &entries, bool list) {
    ks::EntryCount count;
    ks::CountRule rule = list ? ks::CountRule::List : ks::CountRule::Tree;
    if (isVmfs())
        for (const ks::VmfsFileEntry *entry : entries)
            ks::countEntry(*entry, filterId, rule, count);
    keelstone::showMessage(&tree_, "statistical results", q(ks::statisticsText(count, rule)));
}

void VolumeView::copyOut(std::vector<const ks::VmfsFileEntry *> entries) {
    ks::LogSink *sink = frame_.sink();
    if (ks::refuseWhenBusy(sink) || !volume_ || !isVmfs())
        return;
    if (entries.empty()) {
        PostLog(sink, "warning", "Nothing is selected or ticked to copy", ks::kLogWarning);
        return;
    }
    keelstone::FileRequest request;
    request.kind = keelstone::FileRequest::Folder;
    QSettings settings;
    bool hash = settings.value("copyOut/hash", false).toBool();
    request.checkText = "Hash every file (SHA-256, MD5): write SHA256SUMS, MD5SUMS and copy-report.json";
    request.checked = &hash;
    request.folderKey = "copy-out";
    QString folder = keelstone::askFileName(&tree_, request);
    if (folder.isEmpty())
        return;
    settings.setValue("copyOut/hash", hash);
    ks::VmfsVolume *volume = volume_.get();
    CMyProgressDlg *dialog = tree_.progress();
    std::filesystem::path destination = folder.toStdString();
    QString where = folder;
    tree_.startJob("Copy out", "Copy", QString("Copy to %1,please wait...").arg(where),
                   [volume, entries, destination, dialog, hash] {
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
                       ks::CopyOptions options;
                       options.hash = hash;
                       options.item = [current](const std::string &path) {
                           std::lock_guard lock(current->first);
                           current->second = path;
                       };
                       ks::CopyOutResult result = ks::copyOut(*volume, entries, destination, progress, &ks::jobCancel, options);
                       if (hash && !result.canceled) {
                           const std::string device = volume->device ? volume->device->path : std::string();
                           ks::writeCopyManifest(destination, result, device, {{device, volume->device ? volume->device->container : std::string(), "", "", ""}}, volume->log);
                       }
                   },
                   [where] { return QString(ks::jobCancel ? "Copy to %1 is canceled" : "Copy to %1 completed").arg(where); });
}

void VolumeView::scanDeleted() {
    ks::LogSink *sink = frame_.sink();
    if (ks::refuseWhenBusy(sink) || !partition_)
        return;
    resetPanes();
    if (!volume_) {
        // Never mounted: the scan finds no headers and adds an empty container.
        volume_ = std::make_unique<ks::VmfsVolume>();
        volume_->log = sink;
        volume_->device = device_;
        volume_->partition = partition_;
    }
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

void VolumeView::openViewer(bool preview) {
    ks::LogSink *sink = frame_.sink();
    CKeelstoneCtrlCtrl *list = tree_.rightList();
    if (ks::refuseWhenBusy(sink) || !list || !volume_)
        return;
    CKeelstoneCtrlCtrl::Item *row = list->selectedItem();
    ks::VmfsFileEntry *entry = entryOf(row, 5);
    if (!entry || !ks::claimJob(sink))
        return;
    QString name = row->text(0);
    QString title = preview ? "File preview" : "Hex view";
    CMyProgressDlg *dialog = tree_.progress();
    dialog->open(title);
    ks::VmfsVolume *volume = volume_.get();
    const keelstone::LanguagePack *pack = &frame_.pack();
    QWidget *owner = &tree_;
    // The worker reads (and decodes) only; the dialog is made on the GUI
    // thread from a queued call, so the worker never waits for it.
    std::thread([sink, volume, entry, name, preview, dialog, pack, owner] {
        ks::jobCancel = false;
        // A file shorter than the head is read for its own length, so that a
        // successful view logs no "Beyond the file size" and files kept in
        // their descriptor show their bytes; the rest of the head stays zero.
        // Found files are read whole: the view continues past their run.
        std::uint32_t wanted = ks::kEntryHeadSize;
        if (entry->source == 0 && entry->size > 0 && entry->size < ks::kEntryHeadSize)
            wanted = std::uint32_t(entry->size);
        auto head = std::make_shared<std::unique_ptr<std::uint8_t[]>>(ks::readEntryHead(*volume, *entry, wanted));
        if (*head && wanted < ks::kEntryHeadSize) {
            auto whole = std::make_unique<std::uint8_t[]>(ks::kEntryHeadSize);
            std::copy(head->get(), head->get() + wanted, whole.get());
            *head = std::move(whole);
        }
        std::shared_ptr<DecodedPicture> picture;
        QString type = QString::fromStdString(ks::picture::typeOfName(name.toStdString()));
        if (*head && preview) {
            // Only the file's own bytes: some decoders (BMP) refuse data longer
            // than the size their header gives.
            picture = std::make_shared<DecodedPicture>(decodePicture(type, head->get(), wanted));
            head->reset();
            QString failure = previewFailureLine(name, type, *picture);
            if (!failure.isEmpty())
                PostLog(sink, "error", failure.toStdString(), ks::kLogError);
        }
        runOnGui(dialog, [dialog] { dialog->hide(); });
        ks::jobBusy = false;
        if (!*head && !picture)
            return;
        std::optional<std::uint64_t> fileSize;
        if (entry->source == 0)
            fileSize = entry->size;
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

void VolumeView::runFilter() {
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
    QString pair = names(device_, partition_);
    tree_.startJob(QString(), "Select", QString("filter: %1 files,please wait...").arg(pair),
                   [this, volume, state, fsName] {
                       ks::markEntries(*volume, fsName, state);
                       runOnGui(&tree_, [this] { buildDirectoryTree(); });
                   },
                   [pair] { return QString("filter: %1 files completed").arg(pair); });
}

void VolumeView::onCommand(int command) {
    CKeelstoneCtrlCtrl *list = tree_.rightList();
    switch (command) {
    case 32850:
        if (!partition_)
            return;
        if (ks::refuseWhenBusy(frame_.sink()))
            return;
        filterId = 0;
        resetPanes();
        analyse();
        return;
    case 32838: scanDeleted(); return;
    case 32828:
        if (!ks::refuseWhenBusy(frame_.sink()) && partition_ && device_)
            tree_.extractFreeSpace(device_, *partition_, volume_.get());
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
    case 32783: {
        std::vector<const ks::VmfsFileEntry *> entries;
        if (const ks::VmfsFileEntry *entry = entryOf(tree_.selectedItem(), 1))
            entries.push_back(entry);
        statistics(entries, false);
        return;
    }
    case 32784: {
        std::vector<const ks::VmfsFileEntry *> entries;
        if (CKeelstoneCtrlCtrl::Item *root = tree_.rootItem())
            collectTicked(tree_.childItem(root), entries);
        statistics(entries, false);
        return;
    }
    case 32797: {
        std::vector<const ks::VmfsFileEntry *> entries;
        if (const ks::VmfsFileEntry *entry = entryOf(tree_.selectedItem(), 1))
            entries.push_back(entry);
        copyOut(entries);
        return;
    }
    case 32799: {
        std::vector<const ks::VmfsFileEntry *> entries;
        // The root item stands for no entry: a ticked root means all of
        // its children, as for the statistics of ticked items.
        if (CKeelstoneCtrlCtrl::Item *root = tree_.rootItem())
            collectTicked(tree_.childItem(root), entries);
        copyOut(entries);
        return;
    }
    case 32667: runFilter(); return;
    default: return;
    }
}

void VolumeView::onListCommand(int command) {
    CKeelstoneCtrlCtrl *list = tree_.rightList();
    if (!list)
        return;
    std::vector<const ks::VmfsFileEntry *> selected, ticked;
    for (CKeelstoneCtrlCtrl::Item *item : list->selectedItemsInOrder())
        if (const ks::VmfsFileEntry *entry = entryOf(item, 5))
            selected.push_back(entry);
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->check(list->topLevelItem(i)) == 1)
            if (const ks::VmfsFileEntry *entry = entryOf(list->topLevelItem(i), 5))
                ticked.push_back(entry);
    switch (command) {
    case 32785: {
        std::vector<const ks::VmfsFileEntry *> one;
        if (const ks::VmfsFileEntry *entry = entryOf(list->selectedItem(), 5))
            one.push_back(entry);
        statistics(one, true);
        return;
    }
    case 32786: statistics(ticked, true); return;
    case 32796: openViewer(false); return;
    case 32798: openViewer(true); return;
    case 32852: copyOut(selected); return;
    case 32854: copyOut(ticked); return;
    default: return;
    }
}
