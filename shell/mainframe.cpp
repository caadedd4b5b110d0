#include "shell/mainframe.h"

#include "jobs/device_tree.h"
#include "partitions/analyse.h"
#include "partitions/tsk_fs.h"
#include "jobs/job.h"
#include "jobs/region.h"
#include "jobs/scan_info.h"
#include "shell/deviceview.h"
#include "shell/dialogs.h"
#include "shell/lgdlg.h"
#include "shell/raidform.h"
#include "jobs/vmdk_copy.h"
#include "shell/guithread.h"
#include "shell/langpack.h"
#include "shell/menus.h"
#include "shell/messages.h"
#include "shell/outputwnd.h"
#include "shell/volumeview.h"
#include "jobs/sources.h"
#include "jobs/verify.h"
#include "vmfs/free_space.h"
#include "vmfs/partition_search.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QScrollArea>
#include <QSettings>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <climits>
#include <thread>

#include <fmt/format.h>

using keelstone::LanguagePack;

namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

// The verify result for a person: the device and the verdict, then a table
// of the stored and computed digests (fixed-width, so they line up), then the
// ranges that failed.
QString verifyMessage(const QString &name, const ks::Device &device, const ks::VerifyReport &report,
                      const QLocale &locale) {
    const bool good = report.verdict() == ks::VerifyReport::Verdict::Verified;
    const bool failed = !good && report.verdict() != ks::VerifyReport::Verdict::NothingStored;
    QString html = QString("<p>%1<br>%2, %3 bytes</p><p><b style=\"color:%4\">%5</b></p><table cellspacing=\"3\">")
                       .arg(name.toHtmlEscaped(),
                            device.container.empty() ? QString("Raw image or disk") : q(device.container).toHtmlEscaped(),
                            locale.toString(qlonglong(report.mediaBytes)),
                            good ? "#008000" : failed ? "#c00000" : "#000000", q(ks::verdictText(report)));
    auto row = [&html](const QString &label, const std::string &hex, const QString &note) {
        html += QString("<tr><td>%1</td><td><tt>%2</tt></td><td>%3</td></tr>").arg(label, q(hex), note);
    };
    for (const ks::HashCheck &h : report.hashes) {
        if (h.stored.empty()) {
            row(q(h.name) + " computed", h.computed, "(none stored)");
            continue;
        }
        row(q(h.name) + " stored", h.stored, QString());
        row(q(h.name) + " computed", h.computed,
            h.matches() ? QString("match") : QString("<b style=\"color:#c00000\">MISMATCH</b>"));
    }
    html += "</table>";
    // A failing disk can give many ranges: the first few here, all in the log.
    constexpr std::size_t kShown = 8;
    QStringList ranges;
    std::size_t count = 0;
    for (const auto *list : {&report.readErrors, &report.damaged})
        for (const ks::ByteRange &r : *list)
            if (++count <= kShown)
                ranges << QString("%1 error at offset %2, %3 bytes")
                              .arg(list == &report.readErrors ? "Read" : "Checksum")
                              .arg(r.offset)
                              .arg(r.length);
    if (count > kShown)
        ranges << QString("and %1 more (see the log)").arg(count - kShown);
    if (!ranges.isEmpty())
        html += "<p>" + ranges.join("<br>") + "</p>";
    return html;
}

} // namespace

QStringList imageFileFilters() {
    // The first entry lists every kind of disk image and container at once.
    const QStringList kinds = {"Expert Witness (*.E01 *.e01 *.Ex01 *.ex01 *.L01 *.l01)",
                               "Virtual disks (*.vmdk *.vhd *.vhdx *.qcow2 *.qcow)",
                               "Raw images (*.img *.dd *.raw *.dsk *.bin *.iso *.001)"};
    QStringList patterns;
    for (const QString &kind : kinds)
        patterns << kind.section('(', 1).chopped(1);
    QStringList filters{QString("All disk images (%1)").arg(patterns.join(' '))};
    filters << kinds << "All Files (*)";
    return filters;
}

// ---------------------------------------------------------------- main frame

CMainFrame::CMainFrame(LanguagePack &pack, QString programFolder, QWidget *parent)
    : QMainWindow(parent), pack_(pack), folder_(std::move(programFolder)) {
    setObjectName("mainFrame");
}

CMainFrame::~CMainFrame() {
    // The tabs' mounts and file systems read through devices of the list,
    // and a disk opened from a file of a volume reads through the volume's
    // device: tabs first, then each device before those it reads through.
    for (int i = 1; tabs_ && i < tabs_->count(); ++i)
        if (CChildFrame *child = tab(i); child && child->left->volumeView())
            child->left->volumeView()->release();
    ks::releaseDevices(deviceList);
}

ks::LogSink *CMainFrame::sink() const { return log_; }

void CMainFrame::setUp(const std::function<void(ks::DeviceList &, ks::LogSink *)> &enumerate) {
    {
        CSplashDlg splash(pack_, [this, &enumerate] {
            if (enumerate)
                enumerate(deviceList, &startupLog_);
        });
        splash.exec();
    }

    tabs_ = new QTabWidget(this);
    tabs_->setTabPosition(QTabWidget::North);
    tabs_->setTabsClosable(false);
    tabs_->setMovable(false);
    tabs_->setDocumentMode(true);
    tabs_->tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tabs_->tabBar(), &QWidget::customContextMenuRequested, this, &CMainFrame::showTabMenu);
    connect(tabs_, &QTabWidget::currentChanged, this, &CMainFrame::onTabChanged);
    setCentralWidget(tabs_);

    menuBar()->setNativeMenuBar(false);
    buildToolbar();
    bindAccelerators();

    for (int i = 0; i < 2; ++i) {
        status_[i] = new QLabel(pack_.string(101 + i), this);
        status_[i]->setStyleSheet("color: rgb(0, 0, 255);");
        statusBar()->addWidget(status_[i], 1);
    }

    log_ = new COutputWnd(pack_, this);
    log_->sources = [this] { return ks::sourceSetOf(deviceList); };
    log_->setWindowIcon(pack_.icon(166));
    addDockWidget(Qt::BottomDockWidgetArea, log_);
    props_ = new QDockWidget(pack_.string(158), this);
    props_->setObjectName("propertiesPane");
    props_->setWindowIcon(pack_.icon(168));
    auto *panels = new QWidget(props_);
    auto *panelLayout = new QVBoxLayout(panels);
    panelLayout->setContentsMargins(4, 4, 4, 4);
    raidFormDlg_ = new CRaidFormDlg(*this, panels);
    raidForm_ = raidFormDlg_;
    settings_ = new CSettingDlg(pack_, panels);
    settings_->hide();
    connect(settings_, &CSettingDlg::applyRequested, this, &CMainFrame::applyFilter);
    panelLayout->addWidget(raidForm_, 1);
    panelLayout->addWidget(settings_);
    // Stretch 0: the RAID form (stretch 1) fills the pane; below the
    // settings panel the spacer takes the rest.
    panelLayout->addStretch(0);
    // In a scroll area: the settings panel is taller than the RAID form,
    // and showing it must not make the window grow.
    auto *scroll = new QScrollArea(props_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(panels);
    props_->setWidget(scroll);
    addDockWidget(Qt::RightDockWidgetArea, props_);
    resizeDocks({log_}, {170}, Qt::Vertical);
    resizeDocks({props_}, {440}, Qt::Horizontal);

    // Lines of the start-up keep the time they were posted.
    for (const ks::LogRow &row : startupLog_.rows())
        log_->postRow(row);
    updateMenuAndToolbar();
    resize(1280, 800);
}

void CMainFrame::buildToolbar() {
    toolbar_ = addToolBar("toolbar");
    toolbar_->setObjectName("toolbar140");
    toolbar_->setMovable(false);
    toolbar_->setIconSize(QSize(55, 48));
    toolbar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    const std::vector<int> &commands = pack_.toolbarCommands();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        QIcon icon;
        icon.addPixmap(pack_.toolbarImage(int(i), false), QIcon::Normal);
        icon.addPixmap(pack_.toolbarImage(int(i), true), QIcon::Active);
        QString text = pack_.string(commands[i]).remove('&');
        QAction *action = toolbar_->addAction(icon, text);
        int command = commands[i];
        action->setData(command);
        action->setToolTip(text);
        connect(action, &QAction::triggered, this, [this, command] { onCommand(command); });
        toolbarActions_.push_back(action);
    }
}

void CMainFrame::bindAccelerators() {
    const keelstone::MenuResource *accelerators = pack_.menu(128);
    if (!accelerators)
        return;
    for (const auto &[command, key] : accelerators->keys) {
        auto *action = new QAction(this);
        action->setShortcut(key);
        // Stop works from the progress window as well, which has the
        // focus while a job runs; the rest belong to the main window.
        action->setShortcutContext(command == 32787 ? Qt::ApplicationShortcut : Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, [this, command = command] { onCommand(command); });
        addAction(action);
        keyActions_.emplace_back(command, action);
    }
}

QAction *CMainFrame::keyAction(int command) const {
    for (const auto &[c, action] : keyActions_)
        if (c == command)
            return action;
    return nullptr;
}

namespace {

bool menuHolds(const std::vector<keelstone::MenuNode> &nodes, int command) {
    for (const keelstone::MenuNode &node : nodes)
        if ((node.kind == keelstone::MenuNode::Item && node.command == command) ||
            (node.kind == keelstone::MenuNode::Popup && menuHolds(node.children, command)))
            return true;
    return false;
}

} // namespace

void CMainFrame::updateMenuAndToolbar() {
    bool deviceTab = activeTab <= 0;
    int menuId = deviceTab ? 130 : 134;
    const keelstone::MenuResource *menu = pack_.menu(menuId);
    std::vector<std::pair<int, QKeySequence>> live;
    for (const auto &[command, action] : keyActions_) {
        bool on = menu && menuHolds(menu->popups, command);
        action->setEnabled(on);
        if (on)
            live.emplace_back(command, action->shortcut());
    }
    keelstone::fillMenuBar(menuBar(), pack_, menuId, [this](int c) { onCommand(c); }, live);
    for (std::size_t i = 0; i < toolbarActions_.size(); ++i) {
        bool visible = deviceTab ? i <= 11 : i >= 12;
        if (i == 2 || i == 4 || i == 5)
            visible = false;
        toolbarActions_[i]->setVisible(visible);
        toolbarActions_[i]->setEnabled(true);
    }
    // Commands the tab's contents have no use for are greyed (a guest file
    // system has no deleted-file scan, filter or free-space extraction).
    CChildFrame *child = deviceTab ? nullptr : activeChild();
    VolumeView *view = child ? child->left->volumeView() : nullptr;
    if (settings_)
        settings_->setEnabled(!view || view->handles(32667));
    if (!view)
        return;
    for (int command : {32850, 32838, 32801, 32802, 32797, 32799, 32828}) {
        if (view->handles(command))
            continue;
        for (QAction *top : menuBar()->actions())
            if (QAction *action = top->menu() ? keelstone::findCommand(top->menu(), command) : nullptr)
                action->setEnabled(false);
        for (QAction *action : toolbarActions_)
            if (action->data().toInt() == command)
                action->setEnabled(false);
        if (QAction *key = keyAction(command))
            key->setEnabled(false);
    }
}

CChildFrame *CMainFrame::tab(int index) const {
    return tabs_ ? qobject_cast<CChildFrame *>(tabs_->widget(index)) : nullptr;
}

CChildFrame *CMainFrame::activeChild() const { return tabs_ ? qobject_cast<CChildFrame *>(tabs_->currentWidget()) : nullptr; }

CChildFrame *CMainFrame::newDocument(VolumeKind kind) {
    bool first = documentCount == 0;
    QString title = first ? kDeviceTabTitle : pendingTitle;
    ++documentCount;
    auto *child = new CChildFrame(*this, first, tabs_);
    const std::vector<QIcon> &images = pack_.treeImages();
    QIcon icon = images.size() > 13 ? images[first ? 13 : 12] : QIcon();
    int index = tabs_->addTab(child, icon, title);
    if (first) {
        child->left->rebuildDeviceTree();
    } else {
        CKeelstoneLeftTreeCtrl *devices = deviceTab()->left;
        // The tab names the device (an image by its file name) and the partition.
        if (devices->selectedDevice) {
            QString full = q(devices->selectedDevice->displayName);
            QString device = full.startsWith('/') ? QFileInfo(full).fileName() : full;
            // A region's name holds its device's already.
            bool named = title.contains(full);
            tabs_->setTabText(index, named ? QString(title).replace(full, device) : QString("%1 - %2").arg(device, title));
            tabs_->setTabToolTip(index, named ? title : QString("%1 - %2").arg(full, title));
        }
        tabs_->setCurrentIndex(index);
        child->left->startVolume(devices->selectedDevice, devices->selectedPartition, kind);
        // The menus follow the kind of contents the tab now shows.
        updateMenuAndToolbar();
    }
    setWindowTitle(QString("%1 - Keelstone").arg(tabs_->tabText(tabs_->currentIndex())));
    return child;
}

void CMainFrame::onTabChanged(int index) {
    activeTab = index;
    if (index >= 0)
        setWindowTitle(QString("%1 - Keelstone").arg(tabs_->tabText(index)));
    QString title = index >= 0 ? tabs_->tabText(index) : QString();
    if (settings_ && raidForm_) {
        if (title == kDeviceTabTitle) {
            props_->setWindowTitle(pack_.string(10042));
            settings_->hide();
            raidForm_->show();
        } else if (!title.isEmpty()) {
            props_->setWindowTitle(pack_.string(10043));
            settings_->show();
            raidForm_->hide();
        }
    }
    updateMenuAndToolbar();
    emit activeTabChanged(index);
}

void CMainFrame::showTabMenu(const QPoint &point) {
    int index = tabs_->tabBar()->tabAt(point);
    if (index < 0)
        return;
    tabs_->setCurrentIndex(index);
    if (tabs_->tabText(index) == kDeviceTabTitle)
        return;
    QMenu *menu = keelstone::buildPopup(pack_, 137, this, [this, index](int command) {
        if (command == 32780)
            closeVolumeTab(index);
    });
    // Tabs cannot be undocked here.
    if (QAction *dock = keelstone::findCommand(menu, 32851))
        menu->removeAction(dock);
    menu->popup(tabs_->tabBar()->mapToGlobal(point));
}

void CMainFrame::closeVolumeTab(int index) {
    CChildFrame *child = tab(index);
    if (!child || index == 0)
        return;
    if (ks::jobBusy) {
        // The running job may belong to this tab and still use its panes.
        PostLog(sink(), "warning", ks::kBusyWarning, ks::kLogWarning);
        return;
    }
    std::erase(openVolumes, child->left->volumePartition());
    // Let go now: the tab's device may be removed before the widget goes.
    if (VolumeView *view = child->left->volumeView())
        view->release();
    tabs_->removeTab(index);
    child->deleteLater();
}

void CMainFrame::closeVolumeTabLater(CKeelstoneLeftTreeCtrl *tree) {
    QMetaObject::invokeMethod(
        this,
        [this, tree = QPointer<CKeelstoneLeftTreeCtrl>(tree)] {
            for (int i = 1; tree && i < tabs_->count(); ++i)
                if (tab(i) && tab(i)->left == tree)
                    closeVolumeTab(i);
        },
        Qt::QueuedConnection);
}

void CMainFrame::addDevice(ks::Device &&device) {
    deviceList.push_back(std::move(device));
    if (deviceTab())
        deviceTab()->left->rebuildDeviceTree();
    showDevice(&deviceList.back());
}

void CMainFrame::showDevice(const ks::Device *device) {
    CKeelstoneLeftTreeCtrl *tree = deviceTab() ? deviceTab()->left : nullptr;
    if (!tree || !device)
        return;
    tabs_->setCurrentIndex(0);
    tree->selectDevice(*device);
}

bool CMainFrame::isVolumeOpen(const ks::Device *device, const ks::Partition &partition) const {
    for (int i = 1; tabs_ && i < tabs_->count(); ++i) {
        CChildFrame *child = tab(i);
        const ks::Partition *open = child ? child->left->volumePartition() : nullptr;
        if (open && child->left->volumeDevice() == device && open->name == partition.name &&
            open->startOffset == partition.startOffset && open->sizeBytes == partition.sizeBytes)
            return true;
    }
    return false;
}

void CMainFrame::postNotAvailable(const QString &what) {
    PostLog(sink(), "warning", QString(kNotAvailable).replace("%s", what).toStdString(), ks::kLogWarning);
}

void CMainFrame::openImages(const QStringList &paths) {
    CKeelstoneLeftTreeCtrl *devices = deviceTab() ? deviceTab()->left : nullptr;
    if (devices)
        devices->deleteAllItems();
    std::vector<std::string> list;
    for (const QString &path : paths)
        list.push_back(QFileInfo(path).absoluteFilePath().toStdString());
    ks::addImages(list, deviceList, sink());
    if (devices)
        devices->rebuildDeviceTree();
}

int CMainFrame::languageTarget(int command) {
    switch (command) {
    case 32842: return 0;
    case 32843: return 1;
    case 32844: return 2;
    default: return -1;
    }
}

void CMainFrame::newVirtualRaid() {
    raidFormDlg_->startNewRaid(nullptr);
    ks::Device &device = ks::appendVirtualRaid(deviceList);
    if (CChildFrame *child = deviceTab())
        child->left->addNewRaidItem(device);
    raidFormDlg_->startNewRaid(&device);
    props_->show();
}

void CMainFrame::applyFilter() {
    CChildFrame *child = activeChild();
    if (!child || child->left->isDeviceTree())
        return;
    child->left->onCommand(32667);
}

void CMainFrame::onCommand(int command) {
    CChildFrame *child = activeChild();
    CKeelstoneLeftTreeCtrl *left = child ? child->left : nullptr;
    auto toTree = [left](int treeCommand) {
        if (left)
            left->onCommand(treeCommand);
    };
    switch (command) {
    case 32824: {
        // Opening images rebuilds the device tree a running job may use.
        if (ks::refuseWhenBusy(sink()))
            break;
        keelstone::FileRequest request;
        request.kind = keelstone::FileRequest::Open;
        request.folderKey = "images";
        request.filters = imageFileFilters();
        QStringList paths = keelstone::askFileNames(this, request);
        if (!paths.isEmpty())
            openImages(paths);
        break;
    }
    case 32825: toTree(32888); break;
    case 32827: toTree(32887); break;
    case 32822: toTree(32791); break;
    case 32820: toTree(32790); break;
    case 32847: toTree(32803); break;
    case 32828:
    case 32838:
    case 32850:
    case 32801:
    case 32802:
    case 32797:
    case 32799: toTree(command); break;
    case 32836:
        if (!ks::refuseWhenBusy(sink())) {
            CLgDlg dialog(pack_, deviceList, sink(), this);
            if (runModal(dialog) == QDialog::Accepted && deviceTab())
                deviceTab()->left->rebuildDeviceTree();
        }
        break;
    case 32823:
        if (!ks::refuseWhenBusy(sink()))
            newVirtualRaid();
        break;
    case 32787: ks::jobCancel = true; break;
    case 32867: ks::refuseWhenBusy(sink()); break;
    case 32849: {
        QString program = QDir(folder_).filePath("Papyrid");
        if (folder_.isEmpty()) {
            PostLog(sink(), "warning", "Get application path error", ks::kLogWarning);
        } else if (!QProcess::startDetached(program, {}, folder_)) {
            PostLog(sink(), "warning", "Papyrid program error", ks::kLogWarning);
        }
        break;
    }
    case 32815:
    case 32805: QDesktopServices::openUrl(QUrl::fromLocalFile(QDir(folder_).filePath("keelstone-help.html"))); break;
    case 32806: {
        CAboutDlg about(pack_, this);
        about.exec();
        break;
    }
    case 32842:
    case 32843:
    case 32844: {
        int target = languageTarget(command);
        if (keelstone::readLanguageByte(folder_) == target)
            break;
        keelstone::showMessage(this, QString(), pack_.string(10086));
        keelstone::writeLanguageByte(folder_, target);
        break;
    }
    case 32848: close(); break;
    case 126: {
        QMenu *menu = createPopupMenu();
        if (menu) {
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(QCursor::pos());
        }
        break;
    }
    case 132: {
        QStringList titles;
        for (int i = 0; i < tabs_->count(); ++i)
            titles << tabs_->tabText(i);
        bool ok = false;
        QString chosen = QInputDialog::getItem(this, pack_.string(20040), pack_.string(20041), titles,
                                               tabs_->currentIndex(), false, &ok);
        if (ok)
            tabs_->setCurrentIndex(int(titles.indexOf(chosen)));
        break;
    }
    case 57664: break;
    default: break;
    }
}

void CMainFrame::rememberLayout() {
    rememberLayout_ = true;
    QSettings settings;
    restoreGeometry(settings.value("window/geometry").toByteArray());
    restoreState(settings.value("window/state").toByteArray());
}

void CMainFrame::closeEvent(QCloseEvent *event) {
    if (ks::jobBusy) {
        // Windows the worker reports to must outlive it: ask it to stop first.
        ks::jobCancel = true;
        PostLog(sink(), "warning", ks::kBusyWarning, ks::kLogWarning);
        event->ignore();
        return;
    }
    if (rememberLayout_) {
        QSettings settings;
        settings.setValue("window/geometry", saveGeometry());
        settings.setValue("window/state", saveState());
    }
    QMainWindow::closeEvent(event);
}

// ---------------------------------------------------------------- child frame

CChildFrame::CChildFrame(CMainFrame &frame, bool deviceLayout, QWidget *parent) : QSplitter(Qt::Horizontal, parent) {
    left = new CKeelstoneLeftTreeCtrl(frame, deviceLayout, this);
    right = new CKeelstoneRightListCtrl(frame, deviceLayout, this);
    left->setRightList(right);
    addWidget(left);
    addWidget(right);
    // The device tree's paths and names need the room; in a volume tab the
    // file list's time columns do.
    setSizes(deviceLayout ? QList<int>{560, 400} : QList<int>{280, 680});
    setChildrenCollapsible(false);
    if (!deviceLayout) {
        // The view is made when the tab starts, after this.
        CKeelstoneLeftTreeCtrl *tree = left;
        connect(right, &QTreeWidget::itemActivated, this, [tree](QTreeWidgetItem *row) {
            if (VolumeView *view = tree->volumeView())
                view->openRow(row);
        });
        connect(right, &QTreeWidget::itemChanged, this, [tree](QTreeWidgetItem *row, int column) {
            if (VolumeView *view = tree->volumeView(); view && column == 0)
                view->listTickChanged(row);
        });
    }
}

// ---------------------------------------------------------------- right list

CKeelstoneRightListCtrl::CKeelstoneRightListCtrl(CMainFrame &frame, bool deviceLayout, QWidget *parent)
    : CKeelstoneCtrlCtrl(parent), frame_(frame), deviceLayout_(deviceLayout) {
    setRootIsDecorated(false);
    const LanguagePack &pack = frame.pack();
    if (deviceLayout) {
        insertColumn(pack.string(10037));
        insertColumn(pack.string(10038));
        setColumnWidthPx(0, 200);
        setColumnWidthPx(1, 500);
        setTextElideMode(Qt::ElideMiddle);
        showRows({{pack.string(10039), pack.string(10040)}, {pack.string(10041), "Linux系统"}});
    } else {
        setTickBoxes(true);
        int widths[] = {200, 100, 100, 100, 100, 0, 0};
        for (int c = 0; c < 7; ++c) {
            insertColumn(c < 5 ? pack.string(10032 + c) : QString("VALIDVAL"));
            setColumnWidthPx(c, widths[c]);
            setColumnModify(c, true);
        }
        setHeaderSorting(true, pack.string(20310));
        headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    }
}

void CKeelstoneRightListCtrl::showRows(const std::vector<std::pair<QString, QString>> &rows) {
    deleteAllItems();
    for (const auto &[label, value] : rows) {
        Item *item = insertItem(label);
        setItemText(item, 1, value);
    }
}

void CKeelstoneRightListCtrl::fitColumns() {
    int w = viewport()->width();
    // Numbers and times as wide as their texts; the names take the rest.
    auto wanted = [this](int c) { return std::max(header()->sectionSizeHint(c), sizeHintForColumn(c)) + 8; };
    if (deviceLayout_) {
        int label = std::clamp(wanted(0), w / 4, w / 2);
        setColumnWidthPx(0, label);
        setColumnWidthPx(1, std::max(w - label, 100));
    } else {
        int used = 0;
        for (int c = 1; c < 5; ++c) {
            int width = wanted(c);
            setColumnWidthPx(c, width);
            used += width;
        }
        setColumnWidthPx(0, std::max(w - used, 160));
        setColumnWidthPx(5, 0);
        setColumnWidthPx(6, 0);
    }
}

void CKeelstoneRightListCtrl::keyPressEvent(QKeyEvent *event) {
    CChildFrame *child = frame_.activeChild();
    VolumeView *view = !deviceLayout_ && child ? child->left->volumeView() : nullptr;
    if (view && event->key() == Qt::Key_Backspace) {
        view->goUp();
        return;
    }
    CKeelstoneCtrlCtrl::keyPressEvent(event);
}

void CKeelstoneRightListCtrl::resizeEvent(QResizeEvent *event) {
    CKeelstoneCtrlCtrl::resizeEvent(event);
    fitColumns();
}

// ---------------------------------------------------------------- left tree

CKeelstoneLeftTreeCtrl::CKeelstoneLeftTreeCtrl(CMainFrame &frame, bool deviceLayout, QWidget *parent)
    : CKeelstoneCtrlCtrl(parent), frame_(frame), deviceLayout_(deviceLayout) {
    const LanguagePack &pack = frame.pack();
    setImageList(pack.treeImages());
    if (deviceLayout) {
        setSelectionMode(QAbstractItemView::ExtendedSelection);
        for (int c = 0; c < 5; ++c) {
            insertColumn(pack.string(10000 + c));
            setColumnModify(c, true);
        }
        setColumnWidthPx(0, 300);
        for (int c = 1; c < 5; ++c)
            setColumnWidthPx(c, 120);
        // Image paths name the devices: shown by file name, the whole path
        // in the tooltip.
        setTextElideMode(Qt::ElideMiddle);
        setShowFileNames(true);
        // The core's disk order until a header is clicked.
        setHeaderSorting(true, pack.string(20310));
    } else {
        setTickBoxes(true, true);
        setSelectionMode(QAbstractItemView::SingleSelection);
        insertColumn(pack.string(10005));
        insertColumn("find");
        insertColumn("label");
        setColumnWidthPx(0, 200);
        setColumnModify(0, false);
        setColumnWidthPx(1, 0);
        setColumnWidthPx(2, 0);
        header()->setStretchLastSection(false);
        header()->setSectionResizeMode(0, QHeaderView::Stretch);
    }
    if (!deviceLayout) {
        connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *current) {
            if (volumeView_)
                volumeView_->currentChanged(current);
        });
        connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem *item, int column) {
            if (column == 0 && volumeView_)
                volumeView_->treeTickChanged(item);
        });
    }
}

void CKeelstoneLeftTreeCtrl::keyPressEvent(QKeyEvent *event) {
    if (!deviceLayout_ && event->key() == Qt::Key_Backspace) {
        if (volumeView_)
            volumeView_->goUp();
        return;
    }
    CKeelstoneCtrlCtrl::keyPressEvent(event);
}

CKeelstoneLeftTreeCtrl::~CKeelstoneLeftTreeCtrl() = default;

CMyProgressDlg *CKeelstoneLeftTreeCtrl::progress() {
    if (!progress_)
        progress_ = new CMyProgressDlg(frame_.pack(), this);
    return progress_;
}

ks::JobProgress CKeelstoneLeftTreeCtrl::jobProgress(std::uint64_t unitBytes) {
    CMyProgressDlg *dialog = progress();
    struct Shown {
        std::uint32_t range = 0;
        std::int64_t step = -1;
    };
    auto shown = std::make_shared<Shown>();
    ks::JobProgress out;
    out.setRange = [dialog, shown, unitBytes](std::uint32_t count) {
        shown->range = count;
        shown->step = -1;
        int total = int(std::min<std::uint32_t>(count, INT_MAX));
        runOnGui(dialog, [dialog, total, unitBytes] {
            dialog->setRange(total);
            dialog->showCounts(0, std::uint64_t(total) * std::max<std::uint64_t>(unitBytes, 1), unitBytes != 0);
        });
    };
    // Each hand-over repaints a shown window: pass on only positions that
    // move the bar by a thousandth, and the last one. Item positions are
    // indexes (the item at shows as at + 1 done); unit positions are counts.
    out.setPosition = [dialog, shown, unitBytes](std::uint32_t at) {
        std::int64_t step = shown->range ? std::int64_t(std::uint64_t(at) * 1000 / shown->range) : 0;
        const std::uint64_t last = unitBytes ? shown->range : std::uint64_t(shown->range) - 1;
        if (step == shown->step && std::uint64_t(at) != last)
            return;
        shown->step = step;
        int position = int(std::min<std::uint32_t>(at, INT_MAX));
        std::uint64_t range = shown->range;
        runOnGui(dialog, [dialog, position, range, unitBytes] {
            dialog->setPosition(position);
            if (unitBytes)
                dialog->showCounts(std::uint64_t(position) * unitBytes, range * unitBytes, true);
            else
                dialog->showCounts(std::uint64_t(position) + 1, range, false);
        });
    };
    return out;
}

void CKeelstoneLeftTreeCtrl::startJob(const QString &title, const QString &source, const QString &startLine,
                                      std::function<void()> work, std::function<QString()> endLine) {
    ks::jobBusy = true;
    CMyProgressDlg *dialog = title.isEmpty() ? nullptr : progress();
    if (dialog)
        dialog->open(title);
    ks::JobSteps steps;
    steps.source = source.toStdString();
    steps.startLine = startLine.toStdString();
    steps.work = std::move(work);
    steps.endLine = [endLine] { return endLine().toStdString(); };
    COutputWnd *pane = frame_.log();
    steps.close = [dialog, pane] {
        // Every line of the job is shown before the job counts as ended.
        if (pane)
            pane->sync();
        if (dialog)
            runOnGui(dialog, [dialog] { dialog->hide(); });
    };
    ks::LogSink *sink = frame_.sink();
    std::thread([sink, steps] { ks::runJobSteps(sink, steps); }).detach();
}

void CKeelstoneLeftTreeCtrl::selectDevice(const ks::Device &device) {
    for (int i = 0; i < topLevelItemCount(); ++i) {
        Item *item = topLevelItem(i);
        if (item->text(0) != q(device.displayName))
            continue;
        expandItem(item);
        selectItem(item);
        scrollToItem(item);
        showProperties();
        return;
    }
}

void CKeelstoneLeftTreeCtrl::rebuildDeviceTree() {
    fillDeviceTree(*this, frame_.deviceList);
}

void CKeelstoneLeftTreeCtrl::addNewRaidItem(const ks::Device &device) {
    ks::ItemTexts texts = ks::newRaidItemTexts(device);
    Item *item = insertItem(q(texts[0]));
    setItemTextColor(item, QColor(ks::kNewRaidColour.red, ks::kNewRaidColour.green, ks::kNewRaidColour.blue));
    setItemText(item, 1, q(texts[1]));
    setItemText(item, 3, q(texts[3]));
    setItemText(item, 4, q(texts[4]));
    setSizeSortKeys(item, 0, device.sizeBytes);
    applySort();
    selectItem(item);
}

bool CKeelstoneLeftTreeCtrl::resolveSelected(bool *isChild) {
    selectedDevice = nullptr;
    selectedPartition = nullptr;
    Item *item = selectedItem();
    if (!item)
        return false;
    Item *parent = parentItem(item);
    if (isChild)
        *isChild = parent != nullptr;
    ks::Selection s = parent ? ks::resolveSelection(frame_.deviceList, parent->text(0).toStdString(), item->text(0).toStdString())
                             : ks::resolveSelection(frame_.deviceList, item->text(0).toStdString(), "");
    selectedDevice = s.device;
    selectedPartition = s.partition;
    return true;
}

void CKeelstoneLeftTreeCtrl::showProperties() {
    if (!right_)
        return;
    right_->deleteAllItems();
    resolveSelected();
    std::vector<ks::PropertyRow> rows;
    if (selectedPartition)
        rows = ks::partitionProperties(*selectedPartition);
    else if (selectedDevice)
        rows = ks::deviceProperties(*selectedDevice);
    std::vector<std::pair<QString, QString>> shown;
    for (const ks::PropertyRow &row : rows)
        shown.emplace_back(q(row.label), q(row.value));
    right_->showRows(shown);
}

void CKeelstoneLeftTreeCtrl::resizeEvent(QResizeEvent *event) {
    CKeelstoneCtrlCtrl::resizeEvent(event);
    int w = viewport()->width();
    if (deviceLayout_) {
        // Start and size as wide as their texts; name, label and path share
        // the rest (cut texts show whole in their tooltips).
        int numbers = 0;
        for (int c = 3; c < 5; ++c) {
            int width = std::max(header()->sectionSizeHint(c), sizeHintForColumn(c)) + 8;
            setColumnWidthPx(c, width);
            numbers += width;
        }
        int rest = std::max(w - numbers, 300);
        setColumnWidthPx(0, rest * 2 / 5);
        setColumnWidthPx(1, rest / 4);
        setColumnWidthPx(2, rest - rest * 2 / 5 - rest / 4);
    }
}

void CKeelstoneLeftTreeCtrl::mouseReleaseEvent(QMouseEvent *event) {
    CKeelstoneCtrlCtrl::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    if (deviceLayout_)
        showProperties();
    else if (volumeView_)
        volumeView_->itemClicked(selectedItem());
}

void CKeelstoneLeftTreeCtrl::mouseDoubleClickEvent(QMouseEvent *event) {
    Hit hit = hitTest(event->position().toPoint());
    if (deviceLayout_ && hit.item)
        handleDoubleClick(hit.item);
    CKeelstoneCtrlCtrl::mouseDoubleClickEvent(event);
}

void CKeelstoneLeftTreeCtrl::handleDoubleClick(Item *item) {
    frame_.pendingTitle = item->text(0);
    Item *parent = parentItem(item);
    if (item->childCount() != 0 || !parent)
        return;
    ks::Selection s = ks::resolveSelection(frame_.deviceList, parent->text(0).toStdString(), item->text(0).toStdString());
    bool open = s.partition && frame_.isVolumeOpen(s.device, *s.partition);
    if (open || ks::jobBusy) {
        keelstone::showMessage(this, QString(), frame_.pack().string(10078));
        return;
    }
    if (!s.partition || !s.device)
        return;
    // Other partitions open as guest file systems; the tab goes again when
    // the guest reader knows nothing there.
    const bool vmfs = item->text(2) == "VMFS";
    if (!vmfs && !ks::mayHoldGuestFileSystem(*s.partition))
        return;
    selectedDevice = s.device;
    selectedPartition = s.partition;
    frame_.opening = true;
    CChildFrame *tab = frame_.newDocument(vmfs ? VolumeKind::Vmfs : VolumeKind::Guest);
    frame_.openVolumes.push_back(tab->left->volumePartition());
    frame_.opening = false;
}

void CKeelstoneLeftTreeCtrl::contextMenuEvent(QContextMenuEvent *event) {
    contextMenuAt(event->pos());
}

QMenu *CKeelstoneLeftTreeCtrl::contextMenuAt(const QPoint &point) {
    const QPoint &inViewport = point;
    Hit hit = hitTest(inViewport);
    if (!hit.item)
        return nullptr;
    if (!hit.item->isSelected())
        selectItem(hit.item);
    QMenu *menu = nullptr;
    if (!deviceLayout_) {
        if (!parentItem(hit.item))
            return nullptr;
        menu = keelstone::buildPopup(frame_.pack(), 143, this, [this](int c) { onCommand(c); });
    } else {
        menu = keelstone::buildPopup(frame_.pack(), 151, this, [this](int c) { onCommand(c); });
        bool child = parentItem(hit.item) != nullptr;
        for (int command : ks::disabledDeviceMenuCommands(frame_.deviceList, child, hit.item->text(0).toStdString(),
                                                          hit.item->text(1).toStdString()))
            if (QAction *action = keelstone::findCommand(menu, command))
                action->setEnabled(false);
    }
    menu->popup(viewport()->mapToGlobal(inViewport));
    return menu;
}

void CKeelstoneLeftTreeCtrl::removeSelectedItem() {
    Item *item = selectedItem();
    if (!item)
        return;
    std::string text = item->text(0).toStdString();
    deleteItem(item);
    const ks::Device *target = ks::findDevice(frame_.deviceList, text);
    // Volume tabs of the device, and of the disks opened from files of its
    // volumes, go first: they hold references into them.
    if (target && text.rfind("Region", 0) != 0) {
        std::vector<const ks::Device *> going = ks::dependentsOf(frame_.deviceList, *target);
        going.push_back(target);
        for (int i = frame_.tabs()->count() - 1; i > 0; --i) {
            CChildFrame *tab = frame_.tab(i);
            if (tab && std::find(going.begin(), going.end(), tab->left->volumeDevice()) != going.end())
                frame_.closeVolumeTab(i);
        }
    }
    ks::RemoveOutcome outcome = ks::removeItemModel(frame_.deviceList, text);
    if (outcome.removedRaid)
        frame_.raidFormDlg()->clearCurrentRaid();
    if (!outcome.removedDependents.empty())
        rebuildDeviceTree();
    if (right_)
        right_->deleteAllItems();
}

void CKeelstoneLeftTreeCtrl::openVmdkDialog() {
    bool child = false;
    if (!resolveSelected(&child))
        return;
    if (!selectedDevice) {
        PostLog(frame_.sink(), "warning", "Please select correct device", ks::kLogWarning);
        return;
    }
    ks::VmdkSource source = ks::vmdkSource(*selectedDevice, child ? selectedPartition : nullptr);
    CVmdkDlg dialog(frame_.pack(), frame_.deviceList, this);
    dialog.setSource(q(source.description), q(source.path), source.start, source.length,
                     source.start + source.length);
    dialog.sourceDevice = selectedDevice;
    if (runModal(dialog) != QDialog::Accepted || ks::refuseWhenBusy(frame_.sink()))
        return;
    // A file chosen with the source-file command was opened by the dialog
    // as an image of its own (a container through its format).
    std::shared_ptr<ks::Device> file;
    ks::Device *from = dialog.sourceDevice;
    if (!from) {
        file = dialog.chosenFile;
        if (!file)
            return;
        from = file.get();
    }
    ks::VmdkCopyRequest request;
    request.start = dialog.start->text().toLongLong();
    request.size = dialog.size->text().toLongLong();
    request.target = dialog.target->text().toStdString();
    request.targetOffset = dialog.targetOffset->text().toLongLong();
    request.newTarget = dialog.targetIsNew;
    ks::SourceSet sources = ks::sourceSetOf(frame_.deviceList);
    if (file)
        sources.add(ks::sourceSetOf(*file));
    auto result = std::make_shared<ks::VmdkCopyResult>();
    ks::LogSink *sink = frame_.sink();
    startJob("Create VMDK", "Create VMDK",
             QString("Create VMDK: %1,please wait...").arg(q(request.target)),
             [from, file, request, sources, result, sink, progress = jobProgress()] {
                 *result = ks::copyToVmdk(*from, request, sources, progress, sink);
             },
             [result, target = request.target] { return q(ks::vmdkCopyEndLine(*result, target)); });
}

void CKeelstoneLeftTreeCtrl::addSelectedToRaid() {
    for (Item *item : selectedItemsInOrder()) {
        if (parentItem(item))
            continue;
        const ks::Device *device =
            ks::findDeviceItem(frame_.deviceList, item->text(0).toStdString(), item->text(1).toStdString());
        if (device && ks::canBeRaidMember(*device))
            frame_.raidFormDlg()->addMember(*device);
    }
}

void CKeelstoneLeftTreeCtrl::onCommand(int command) {
    if (!deviceLayout_) {
        if (volumeView_)
            volumeView_->onCommand(command);
        return;
    }
    ks::LogSink *sink = frame_.sink();
    bool child = false;
    switch (command) {
    case 32887:
    case 32827:
        if (ks::refuseWhenBusy(sink) || !resolveSelected(&child))
            return;
        if (child) {
            PostLog(sink, "warning", "Please select correct device", ks::kLogWarning);
            return;
        }
        createRegionOnSelected();
        return;
    case ks::kCmdClearFound:
        if (ks::refuseWhenBusy(sink))
            return;
        if (!resolveSelected(&child) || child || !selectedDevice) {
            PostLog(sink, "warning", "Please select correct device", ks::kLogWarning);
            return;
        }
        ks::clearFoundPartitions(*selectedDevice);
        rebuildDeviceTree();
        return;
    case ks::kCmdRemoveItem:
        if (ks::refuseWhenBusy(sink))
            return;
        removeSelectedItem();
        return;
    case ks::kCmdRebuildTree:
        if (!ks::refuseWhenBusy(sink))
            rebuildDeviceTree();
        return;
    case ks::kCmdDeviceView:
        if (ks::refuseWhenBusy(sink) || !resolveSelected())
            return;
        if (!selectedDevice) {
            PostLog(sink, "warning", "Please select correct device", ks::kLogWarning);
            return;
        }
        {
            CDeviceViewDlg view(frame_.pack(), *selectedDevice, selectedPartition, sink, this);
            runModal(view);
        }
        return;
    case 32825:
    case ks::kCmdVmdkTree:
        if (!ks::refuseWhenBusy(sink))
            openVmdkDialog();
        return;
    case ks::kCmdAddToRaid:
        addSelectedToRaid();
        return;
    case 32867:
    case ks::kCmdBusyCheckTree: ks::refuseWhenBusy(sink); return;
    case ks::kCmdQuickScanTree:
        if (ks::refuseWhenBusy(sink) || !resolveSelected())
            return;
        if (!selectedDevice) {
            PostLog(sink, "warning", "Please select correct device", ks::kLogWarning);
            return;
        }
        startQuickScan();
        return;
    case ks::kCmdSaveScanInfo:
    case ks::kCmdOpenScanInfo:
        if (ks::refuseWhenBusy(sink))
            return;
        if (!resolveSelected(&child) || child) {
            PostLog(sink, "warning", "Please select correct device", ks::kLogWarning);
            return;
        }
        if (selectedDevice)
            startScanInfoJob(command == ks::kCmdSaveScanInfo);
        return;
    case ks::kCmdVerify:
        if (ks::refuseWhenBusy(sink))
            return;
        if (!resolveSelected(&child) || child || !selectedDevice) {
            PostLog(sink, "warning", "Please select correct device", ks::kLogWarning);
            return;
        }
        startVerify();
        return;
    case 32828:
        if (ks::refuseWhenBusy(sink))
            return;
        if (!resolveSelected(&child) || !child) {
            PostLog(sink, "warning", "Please select correct partition ", ks::kLogWarning);
            return;
        }
        if (selectedDevice && selectedPartition)
            extractFreeSpace(selectedDevice, *selectedPartition, nullptr);
        return;
    default: return;
    }
}

void CKeelstoneLeftTreeCtrl::createRegionOnSelected() {
    Item *item = selectedItem();
    if (!item)
        return;
    ks::Device *device = ks::findDeviceItem(frame_.deviceList, item->text(0).toStdString(), item->text(1).toStdString());
    if (!device)
        return;
    CCreateRegionDlg dialog(frame_.pack(), device->sizeBytes, device->bytesPerSector, this);
    if (runModal(dialog) != QDialog::Accepted)
        return;
    ks::LogSink *sink = frame_.sink();
    if (!ks::createRegion(*device, dialog.startBytes, dialog.sizeBytes, sink)) {
        PostLog(sink, "error", fmt::format("Create Region: {} failed", device->displayName), ks::kLogError);
        return;
    }
    ks::ItemTexts texts = ks::partitionItemTexts(device->partitions.back());
    Item *region = insertItem(q(texts[0]), item, kAppend);
    for (int c = 1; c < 5; ++c)
        setItemText(region, c, q(texts[std::size_t(c)]));
    expandItem(item);
}

// The jobs below that change a device's partitions work on a copy of the
// device and hand the new list over on this thread: clicks on the device tree
// keep reading the partitions while the worker runs.
void CKeelstoneLeftTreeCtrl::startQuickScan() {
    ks::Device *device = selectedDevice;
    // The range is taken before the earlier results go: the selected
    // partition may be one of them.
    std::int64_t start = selectedPartition ? selectedPartition->startOffset : 0;
    std::int64_t size = selectedPartition ? selectedPartition->sizeBytes : device->sizeBytes;
    ks::clearSearchResults(*device);
    auto scratch = std::make_shared<ks::Device>(*device);
    ks::LogSink *sink = frame_.sink();
    QString name = q(device->displayName);
    startJob("Scan partition", "Quick Scan", QString("Quick scan: %1,please wait...").arg(name),
             [this, device, scratch, start, size, sink, progress = jobProgress()] {
                 int found = ks::searchVmfsPartitions(*scratch, start, size, sink, progress);
                 // The count, for the reader of the log (the end line keeps its text).
                 PostLog(sink, "Quick Scan", fmt::format("Quick scan: {} VMFS partition(s) found", found), ks::kLogInfo);
                 runOnGui(this, [this, device, scratch] {
                     device->partitions = std::move(scratch->partitions);
                     rebuildDeviceTree();
                 });
             },
             [name] { return QString("Quick scan: %1 completed").arg(name); });
}

void CKeelstoneLeftTreeCtrl::startScanInfoJob(bool save) {
    keelstone::FileRequest request;
    request.kind = save ? keelstone::FileRequest::Save : keelstone::FileRequest::Open;
    request.defaultSuffix = "ksscn";
    request.defaultName = save ? "keelstone" : "";
    request.filters = QStringList{"ksscn files(*.ksscn)", "All files(*.*)"};
    request.folderKey = "scan-information";
    QString path = keelstone::askFileName(this, request);
    if (path.isEmpty())
        return;
    scanInfoPath = path;
    ks::Device *device = selectedDevice;
    ks::LogSink *sink = frame_.sink();
    QString name = q(device->displayName);
    std::string file = path.toStdString();
    if (save) {
        startJob("Save Scan Information", "Save scan information",
                 QString("Save scan information: %1,please wait...").arg(name),
                 [device, file, sink, sources = ks::sourceSetOf(frame_.deviceList)] {
                     ks::writeScanInfo(*device, file, sink, sources, ks::OutputMode::Replace);
                 },
                 [name] { return QString("Save scan information: %1 completed").arg(name); });
        return;
    }
    ks::clearFoundPartitions(*device);
    auto scratch = std::make_shared<ks::Device>(*device);
    startJob("Open Scan Information", "Open scan information",
             QString("Open scan information: %1,please wait...").arg(name),
             [this, device, scratch, file, sink] {
                 ks::readScanInfo(file, *scratch, sink);
                 runOnGui(this, [this, device, scratch] {
                     device->partitions = std::move(scratch->partitions);
                     rebuildDeviceTree();
                 });
             },
             [name] { return QString("Open scan information: %1 completed").arg(name); });
}

// Reads the whole media and compares it with the digests the container
// stores; the result goes to the log line by line and into a message.
void CKeelstoneLeftTreeCtrl::startVerify() {
    // The job reads a copy: the device keeps its source, and the tree may
    // change the record's partitions meanwhile.
    auto device = std::make_shared<ks::Device>(*selectedDevice);
    auto report = std::make_shared<ks::VerifyReport>();
    ks::LogSink *sink = frame_.sink();
    QString name = q(device->displayName);
    startJob("Verify", "Verify", QString("Verify: %1,please wait...").arg(name),
             [this, device, report, sink, name, progress = jobProgress(1u << 20), locale = frame_.pack().locale()] {
                 *report = ks::verifyDevice(*device, progress, ks::jobCancel);
                 for (const ks::VerifyLine &line : ks::verifyLines(*report))
                     PostLog(sink, "Verify", line.text, line.level);
                 if (report->cancelled)
                     return;
                 // Shown once the job's lines are in; the worker does not wait for it.
                 QString text = verifyMessage(name, *device, *report, locale);
                 QMetaObject::invokeMethod(this, [this, text] { keelstone::showMessage(this, "Verify", text); },
                                           Qt::QueuedConnection);
             },
             [name, report] { return QString(report->cancelled ? "Verify: %1 is canceled" : "Verify: %1 completed").arg(name); });
}

void CKeelstoneLeftTreeCtrl::extractFreeSpace(ks::Device *device, const ks::Partition &partition,
                                              ks::VmfsVolume *volume) {
    CFreeSpaceDlg dialog(frame_.pack(), this);
    if (runModal(dialog) != QDialog::Accepted)
        return;
    freeSpaceTarget = dialog.path->text();
    freeSpaceOption = dialog.option();
    ks::LogSink *sink = frame_.sink();
    // A volume of the job's own, with a partition the job keeps alive.
    std::shared_ptr<ks::Partition> ownPartition;
    std::shared_ptr<ks::VmfsVolume> ownVolume;
    bool mount = false;
    if (!volume) {
        ownPartition = std::make_shared<ks::Partition>(partition);
        ownVolume = std::make_shared<ks::VmfsVolume>();
        ownVolume->log = sink;
        ownVolume->device = device;
        ownVolume->partition = ownPartition.get();
        volume = ownVolume.get();
        mount = partition.fsName == "VMFS";
    }
    ks::SourceSet sources = ks::sourceSetOf(frame_.deviceList);
    std::string target = freeSpaceTarget.toStdString();
    std::uint8_t option = freeSpaceOption;
    QString pair = QString("%1: %2").arg(q(device->displayName), q(partition.name));
    startJob("Extract free space", "free space", QString("Extract: %1 free space ,please wait...").arg(pair),
             [volume, ownVolume, ownPartition, mount, target, option, sources, progress = jobProgress()] {
                 if (mount)
                     ks::mountVolume(*volume);
                 ks::extractFreeSpace(*volume, target, option, sources, ks::OutputMode::Replace, progress);
             },
             [pair] {
                 return QString(ks::jobCancel ? "Extract: %1 free space is canceled" : "Extract: %1 free space completed")
                     .arg(pair);
             });
}

ks::Partition *CKeelstoneLeftTreeCtrl::volumePartition() const {
    return volumeView_ ? volumeView_->partition() : nullptr;
}
ks::Device *CKeelstoneLeftTreeCtrl::volumeDevice() const { return volumeView_ ? volumeView_->device() : nullptr; }
void CKeelstoneLeftTreeCtrl::startVolume(ks::Device *device, ks::Partition *partition, VolumeKind kind) {
    if (deviceLayout_)
        return;
    if (kind == VolumeKind::Guest)
        volumeView_ = std::make_unique<GuestView>(*this, frame_);
    else
        volumeView_ = std::make_unique<VmfsView>(*this, frame_);
    volumeView_->start(device, partition);
}

void CKeelstoneRightListCtrl::contextMenuEvent(QContextMenuEvent *event) {
    contextMenuAt(event->pos());
}

QMenu *CKeelstoneRightListCtrl::contextMenuAt(const QPoint &point) {
    Hit hit = hitTest(point);
    if (!hit.item || frame_.activeTab == 0 || deviceLayout_)
        return nullptr;
    if (!hit.item->isSelected())
        selectItem(hit.item);
    CChildFrame *child = frame_.activeChild();
    if (!child)
        return nullptr;
    VolumeView *view = child->left->volumeView();
    if (!view)
        return nullptr;
    QMenu *menu = keelstone::buildPopup(frame_.pack(), 142, this, [view](int c) { view->onListCommand(c); });
    if (QAction *hex = keelstone::findCommand(menu, 32796))
        hex->setEnabled(hit.item->text(6) != "0");
    // A file of a VMFS volume opens as a disk; the default for a .vmdk.
    if (QAction *disk = keelstone::findCommand(menu, kCmdOpenAsDisk)) {
        if (!view->handles(kCmdOpenAsDisk)) {
            menu->removeAction(disk);
        } else {
            disk->setEnabled(hit.item->text(6) == "1");
            if (hit.item->text(6) == "1" && hit.item->text(0).endsWith(".vmdk", Qt::CaseInsensitive))
                menu->setDefaultAction(disk);
        }
    }
    menu->popup(viewport()->mapToGlobal(point));
    return menu;
}
