// The main window: tabbed documents (the device tab and volume tabs), the log
// and properties panes, menus, toolbar, status bar and the command table.
#pragma once

#include "base/log.h"
#include "jobs/filter_settings.h"
#include "jobs/progress.h"
#include "shell/treelist.h"
#include "storage/device.h"

#include <QMainWindow>
#include <QSplitter>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QTabWidget;
class QToolBar;
class COutputWnd;
class CMyProgressDlg;
class CSettingDlg;
class CRaidFormDlg;
class CMainFrame;
class CKeelstoneRightListCtrl;
class VolumeView;

namespace keelstone {
class LanguagePack;
}
namespace ks {
struct VmfsVolume;
}

inline const QString kDeviceTabTitle = QStringLiteral("HardWare Device");

// What a volume tab shows: a VMFS volume, or a guest file system.
enum class VolumeKind { Vmfs, Guest };
inline constexpr const char *kNotAvailable = "%s is not available yet in this version";

// Filters of the open-images chooser: all disk images first, then by kind.
QStringList imageFileFilters();

// The left pane of a tab: the device tree or a volume's directory tree.
class CKeelstoneLeftTreeCtrl : public CKeelstoneCtrlCtrl {
    Q_OBJECT
public:
    CKeelstoneLeftTreeCtrl(CMainFrame &frame, bool deviceLayout, QWidget *parent);
    ~CKeelstoneLeftTreeCtrl() override;

    bool isDeviceTree() const { return deviceLayout_; }
    void setRightList(CKeelstoneRightListCtrl *list) { right_ = list; }

    // Device tab.
    void rebuildDeviceTree();
    // Selects the device's item, expanded and scrolled to, with its properties.
    void selectDevice(const ks::Device &device);
    void addNewRaidItem(const ks::Device &device);
    void showProperties();
    ks::Device *selectedDevice = nullptr;
    ks::Partition *selectedPartition = nullptr;
    // Resolves the selected item; false when nothing is selected.
    bool resolveSelected(bool *isChild = nullptr);
    void onCommand(int command);
    QMenu *contextMenuAt(const QPoint &viewportPoint);
    void handleDoubleClick(Item *item);

    // Volume tab.
    ks::Partition *volumePartition() const;
    ks::Device *volumeDevice() const;
    // A VMFS tab, or a tab of the partition's guest file system (opened
    // on a worker).
    void startVolume(ks::Device *device, ks::Partition *partition, VolumeKind kind = VolumeKind::Vmfs);
    // Null in the device tab and before startVolume.
    VolumeView *volumeView() const { return volumeView_.get(); }
    CKeelstoneRightListCtrl *rightList() const { return right_; }

    CMyProgressDlg *progress();
    // Range and positions of a job's loop, shown in the progress window.
    // With unitBytes, positions count units done and show as sizes.
    ks::JobProgress jobProgress(std::uint64_t unitBytes = 0);
    QString scanInfoPath;
    QString freeSpaceTarget;
    std::uint8_t freeSpaceOption = 0;
    // Asks for a destination and extracts the partition's free space: from
    // the mounted volume of a volume tab, or (volume none) from a volume this
    // job mounts itself.
    void extractFreeSpace(ks::Device *device, const ks::Partition &partition, ks::VmfsVolume *volume);
    // The job convention: busy rule already passed; sets jobBusy, opens the
    // progress window (when title is not empty) and runs the steps on a worker.
    void startJob(const QString &title, const QString &source, const QString &startLine,
                  std::function<void()> work, std::function<QString()> endLine);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void removeSelectedItem();
    void openVmdkDialog();
    void addSelectedToRaid();
    void createRegionOnSelected();
    void startQuickScan();
    void startScanInfoJob(bool save);
    void startVerify();

    CMainFrame &frame_;
    bool deviceLayout_;
    CKeelstoneRightListCtrl *right_ = nullptr;
    CMyProgressDlg *progress_ = nullptr;
    std::unique_ptr<VolumeView> volumeView_;
};

// The right pane: the information list of the device tab or a file list.
class CKeelstoneRightListCtrl : public CKeelstoneCtrlCtrl {
    Q_OBJECT
public:
    CKeelstoneRightListCtrl(CMainFrame &frame, bool deviceLayout, QWidget *parent);
    void showRows(const std::vector<std::pair<QString, QString>> &rows);
    void fitColumns();

    QMenu *contextMenuAt(const QPoint &viewportPoint);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    CMainFrame &frame_;
    bool deviceLayout_;
};

// One tab: the tree on the left, the list on the right.
class CChildFrame : public QSplitter {
    Q_OBJECT
public:
    CChildFrame(CMainFrame &frame, bool deviceLayout, QWidget *parent);
    CKeelstoneLeftTreeCtrl *left;
    CKeelstoneRightListCtrl *right;
};

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    CMainFrame(keelstone::LanguagePack &pack, QString programFolder, QWidget *parent = nullptr);
    ~CMainFrame() override;

    // Runs the splash screen with the disk enumeration, then builds the panes.
    void setUp(const std::function<void(ks::DeviceList &, ks::LogSink *)> &enumerate);

    keelstone::LanguagePack &pack() const { return pack_; }
    const QString &programFolder() const { return folder_; }
    ks::DeviceList deviceList;
    std::vector<ks::Partition *> openVolumes;
    QString pendingTitle;
    bool opening = false;
    int activeTab = -1;
    int documentCount = 0;

    COutputWnd *log() const { return log_; }
    ks::LogSink *sink() const;
    QTabWidget *tabs() const { return tabs_; }
    CChildFrame *tab(int index) const;
    CChildFrame *activeChild() const;
    CChildFrame *deviceTab() const { return tab(0); }
    CSettingDlg *settings() const { return settings_; }
    QWidget *raidForm() const { return raidForm_; }
    CRaidFormDlg *raidFormDlg() const { return raidFormDlg_; }
    QDockWidget *propertiesPane() const { return props_; }
    QLabel *statusPane(int i) const { return status_[i]; }
    QToolBar *toolBar() const { return toolbar_; }
    // The accelerator action of a command, or null.
    QAction *keyAction(int command) const;

    // A new document: the device tab first, then volume tabs of the kind.
    CChildFrame *newDocument(VolumeKind kind = VolumeKind::Vmfs);
    // Appends a device (a disk opened from a file of a volume) to the list
    // and shows it selected in the device tab.
    void addDevice(ks::Device &&device);
    // Selects a device's item in the device tab and shows that tab.
    void showDevice(const ks::Device *device);
    void onCommand(int command);
    void openImages(const QStringList &paths);
    void postNotAvailable(const QString &what);
    // Whether a volume tab shows this partition of the device.
    bool isVolumeOpen(const ks::Device *device, const ks::Partition &partition) const;
    // Closes a volume tab and forgets its partition; what the tab holds
    // (mount, file system) is let go at once.
    void closeVolumeTab(int index);
    // The same for the tab of this tree, once the events queued now are
    // served (a job of the tab may still be ending); nothing when it is gone.
    void closeVolumeTabLater(CKeelstoneLeftTreeCtrl *tree);
    void applyFilter();
    // Restores the size and dock layout saved by the last run and saves
    // them when the window closes (QSettings).
    void rememberLayout();
    // Window-list chooser and the language commands use these.
    static int languageTarget(int command);

signals:
    void activeTabChanged(int index);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void onTabChanged(int index);
    void updateMenuAndToolbar();
    void buildToolbar();
    void bindAccelerators();
    void newVirtualRaid();
    void showTabMenu(const QPoint &point);

    keelstone::LanguagePack &pack_;
    QString folder_;
    QTabWidget *tabs_ = nullptr;
    COutputWnd *log_ = nullptr;
    QDockWidget *props_ = nullptr;
    QWidget *raidForm_ = nullptr;
    CRaidFormDlg *raidFormDlg_ = nullptr;
    CSettingDlg *settings_ = nullptr;
    QLabel *status_[2] = {nullptr, nullptr};
    QToolBar *toolbar_ = nullptr;
    std::vector<QAction *> toolbarActions_;
    // One action per accelerator of the packs' menu file; enabled while the
    // active tab's menu holds its command.
    std::vector<std::pair<int, QAction *>> keyActions_;
    bool rememberLayout_ = false;
    ks::LogBook startupLog_;
};
