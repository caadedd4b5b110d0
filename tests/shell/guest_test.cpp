// A virtual disk inside a built datastore opened from the file list, its
// FAT32 guest (made by the real tools) browsed, viewed and copied out in a
// tab of its own, and the devices let go in the order they read through
// one another whichever is closed first.
#include "steps.h"

#include "base/format.h"
#include "guest_datastore.h"
#include "guest_disk.h"
#include "jobs/device_tree.h"
#include "jobs/job.h"
#include "jobs/job_flags.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/hexview.h"
#include "shell/hexedit.h"
#include "shell/menus.h"
#include "shell/outputwnd.h"
#include "shell/volumeview.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QMenu>
#include <QSettings>
#include <QTabWidget>
#include <QTest>

#include <fstream>
#include <iterator>

using ks::test::GuestKind;
using shelltest::child;
using shelltest::click;
using shelltest::doubleClick;
using shelltest::names;
using shelltest::row;
using shelltest::waitForIdle;
using ks::test::TempDir;
namespace build = ks::build;

namespace {

std::vector<std::uint8_t> fileBytes(const QString &path) { return ks::test::fileBytes(path.toStdString()); }

} // namespace

class GuestTest : public QObject {
    Q_OBJECT

    TempDir dir_;
    QString image_;
    std::vector<ks::test::GuestFile> files_;
    std::unique_ptr<CKeelstoneApp> app_;
    shelltest::Hooks *hooks_ = nullptr;

    CMainFrame &frame() { return app_->frame(); }
    CKeelstoneLeftTreeCtrl *devices() { return frame().deviceTab()->left; }
    QString diskName() const { return image_ + "@Partition0!/Root/vm/vm.vmdk"; }

    QStringList log() {
        QStringList lines;
        for (const ks::LogRow &r : frame().log()->rows())
            lines << QString::fromStdString(r.message);
        return lines;
    }

    const ks::test::GuestFile &file(const std::string &path) {
        for (const auto &f : files_)
            if (f.path == path)
                return f;
        return files_.front();
    }

    // The tab showing a device's partition, or -1.
    int tabOf(const QString &device) {
        for (int i = 1; i < frame().tabs()->count(); ++i)
            if (frame().tab(i)->left->volumeDevice() &&
                QString::fromStdString(frame().tab(i)->left->volumeDevice()->displayName) == device)
                return i;
        return -1;
    }

    // The datastore's VMFS tab, its vm folder shown in the list.
    CChildFrame *openVmfsFolder() {
        CKeelstoneCtrlCtrl::Item *top = nullptr;
        for (int i = 0; i < devices()->topLevelItemCount(); ++i)
            if (devices()->topLevelItem(i)->text(0) == image_)
                top = devices()->topLevelItem(i);
        CKeelstoneCtrlCtrl::Item *vmfs = nullptr;
        for (int i = 0; top && i < top->childCount(); ++i)
            if (top->child(i)->text(2) == "VMFS")
                vmfs = top->child(i);
        if (!vmfs)
            return nullptr;
        frame().tabs()->setCurrentIndex(0);
        doubleClick(devices(), vmfs);
        if (!waitForIdle() || tabOf(image_) < 0)
            return nullptr;
        CChildFrame *tab = frame().tab(tabOf(image_));
        CKeelstoneCtrlCtrl::Item *vm = child(child(tab->left->rootItem(), "Root"), "vm");
        if (!vm)
            return nullptr;
        click(tab->left, vm);
        return tab;
    }

    // Double-clicks vm.vmdk in the VMFS tab; the new device's item.
    CKeelstoneCtrlCtrl::Item *openDisk(CChildFrame *vmfs) {
        CKeelstoneCtrlCtrl::Item *vmdk = row(vmfs->right, "vm.vmdk");
        if (!vmdk)
            return nullptr;
        doubleClick(vmfs->right, vmdk);
        if (!waitForIdle())
            return nullptr;
        for (int i = 0; i < devices()->topLevelItemCount(); ++i)
            if (devices()->topLevelItem(i)->text(0) == diskName())
                return devices()->topLevelItem(i);
        return nullptr;
    }

    // Double-clicks the disk's partition: the guest tab.
    CChildFrame *openGuest(CKeelstoneCtrlCtrl::Item *disk) {
        CKeelstoneCtrlCtrl::Item *partition = child(disk, "Partition0");
        if (!partition)
            return nullptr;
        doubleClick(devices(), partition);
        // The root is listed on a worker.
        int index = tabOf(diskName());
        return index < 0 || !waitForIdle() ? nullptr : frame().tab(index);
    }

private slots:
    void initTestCase() {
        if (!ks::test::haveGuestTools(GuestKind::Fat32))
            QSKIP("mkfs.vfat, mtools or sfdisk missing");
        files_ = ks::test::guestFiles(GuestKind::Fat32);
        files_.push_back({"gone.bin", ks::test::patternBytes(9000, 77), "", true});
        std::string out;
        std::string path = ks::test::writeGuestDatastore(dir_, GuestKind::Fat32, files_, &out);
        QVERIFY2(!path.empty(), out.c_str());
        image_ = QString::fromStdString(path);
        app_ = CKeelstoneApp::start(shelltest::programFolder(dir_, 2), {image_}, [](ks::DeviceList &, ks::LogSink *) {});
        QVERIFY(app_);
        frame().show();
        hooks_ = new shelltest::Hooks;
    }

    void cleanupTestCase() {
        // Leaves with a guest tab and its disk open: the window lets go of
        // them before the datastore.
        app_.reset();
        delete hooks_;
    }

    void vmdkRowOpensAsDiskInTheDeviceTab() {
        CChildFrame *vmfs = openVmfsFolder();
        QVERIFY(vmfs);
        QCOMPARE(names(vmfs->right), (QStringList{"vm-flat.vmdk", "vm.vmdk"}));

        // The row's menu: "Open as disk", the default for a .vmdk.
        frame().tabs()->setCurrentWidget(vmfs);
        CKeelstoneCtrlCtrl::Item *vmdk = row(vmfs->right, "vm.vmdk");
        QMenu *menu = vmfs->right->contextMenuAt(vmfs->right->visualItemRect(vmdk).center());
        QVERIFY(menu);
        QAction *open = keelstone::findCommand(menu, kCmdOpenAsDisk);
        QVERIFY(open);
        QCOMPARE(open->text().remove('&'), QString("Open as disk"));
        QVERIFY(open->isEnabled());
        QCOMPARE(menu->defaultAction(), open);
        menu->hide();
        menu->deleteLater();

        CKeelstoneCtrlCtrl::Item *disk = openDisk(vmfs);
        QVERIFY(disk);
        QCOMPARE(frame().deviceList.size(), std::size_t(2));
        QCOMPARE(frame().tabs()->currentIndex(), 0);
        QCOMPARE(devices()->selectedItem(), disk);
        CKeelstoneCtrlCtrl::Item *partition = child(disk, "Partition0");
        QVERIFY(partition);
        QCOMPARE(partition->text(2), QString("FAT32"));
        QVERIFY(log().contains("Open as disk: " + diskName() + " completed"));

        // Once is enough: the open disk is shown again.
        frame().tabs()->setCurrentWidget(vmfs);
        vmfs->right->setCurrentItem(row(vmfs->right, "vm.vmdk"));
        vmfs->left->volumeView()->onListCommand(kCmdOpenAsDisk);
        QVERIFY(waitForIdle());
        QCOMPARE(frame().deviceList.size(), std::size_t(2));
        QCOMPARE(log().back(), "Open as disk: " + diskName() + " is open already");
        QCOMPARE(frame().tabs()->currentIndex(), 0);
    }

    void guestTabListsDeletedNamesInRed() {
        CKeelstoneCtrlCtrl::Item *disk = nullptr;
        for (int i = 0; i < devices()->topLevelItemCount(); ++i)
            if (devices()->topLevelItem(i)->text(0) == diskName())
                disk = devices()->topLevelItem(i);
        CChildFrame *guest = openGuest(disk);
        QVERIFY(guest);
        QCOMPARE(frame().tabs()->tabText(frame().tabs()->currentIndex()), QString("vm.vmdk - Partition0"));
        QVERIFY(dynamic_cast<GuestView *>(guest->left->volumeView()));
        CKeelstoneCtrlCtrl::Item *root = child(guest->left->rootItem(), "Root");
        QVERIFY(root);
        QCOMPARE(guest->left->selectedItem(), root);
        QVERIFY(child(root, "docs"));
        QStringList listed = names(guest->right);
        for (const char *name : {"readme.txt", "empty.dat", "odd.bin", "large.bin", "docs"})
            QVERIFY2(listed.contains(name), qPrintable(listed.join(", ")));
        QCOMPARE(row(guest->right, "large.bin")->text(1), QString("1,300,000"));

        // The deleted name (FAT keeps all of it but the first letter) is red;
        // live ones keep the list's colour.
        CKeelstoneCtrlCtrl::Item *gone = nullptr;
        for (int i = 0; i < guest->right->topLevelItemCount(); ++i)
            if (guest->right->topLevelItem(i)->text(0).endsWith("one.bin"))
                gone = guest->right->topLevelItem(i);
        QVERIFY(gone);
        QCOMPARE(gone->foreground(0).color(), QColor(255, 0, 0));
        QCOMPARE(gone->text(4), QString("deleted"));
        QVERIFY(row(guest->right, "readme.txt")->foreground(0).color() != QColor(255, 0, 0));

        // Commands of VMFS volumes only are greyed; a file row of the list
        // opens as a disk, not by default when it is no .vmdk.
        QVERIFY(!frame().keyAction(32838)->isEnabled());
        QVERIFY(frame().keyAction(32797)->isEnabled());
        QVERIFY(!frame().settings()->isEnabled());
        QMenu *menu = guest->right->contextMenuAt(guest->right->visualItemRect(row(guest->right, "odd.bin")).center());
        QVERIFY(menu);
        QAction *open = keelstone::findCommand(menu, kCmdOpenAsDisk);
        QVERIFY(keelstone::findCommand(menu, 32852));
        menu->hide();
        menu->deleteLater();
        QVERIFY(open && open->isEnabled());
        QVERIFY(menu->defaultAction() != open);

        // Folder rows open in the tree; the list follows.
        guest->right->setFocus();
        guest->right->setCurrentItem(row(guest->right, "docs"));
        QTest::keyClick(guest->right, Qt::Key_Return);
        QCOMPARE(guest->left->selectedItem()->text(0), QString("docs"));
        QVERIFY(waitForIdle());
        QVERIFY(names(guest->right).contains("report.txt"));
        QTest::keyClick(guest->right, Qt::Key_Backspace);
        QCOMPARE(guest->left->selectedItem(), root);
    }

    void guestFilesViewedCountedAndCopiedOut() {
        CChildFrame *guest = frame().tab(tabOf(diskName()));
        QVERIFY(guest);
        VolumeView *view = guest->left->volumeView();
        CKeelstoneCtrlCtrl::Item *root = child(guest->left->rootItem(), "Root");
        click(guest->left, root);

        // The hex view shows the guest file's bytes and its size.
        guest->right->clearSelection();
        guest->right->selectItem(row(guest->right, "odd.bin"));
        std::vector<std::uint8_t> shown(4097);
        QString fileSize;
        bool seen = false;
        shelltest::whenModal<CHexViewDlg>([&](CHexViewDlg *d) {
            seen = true;
            d->hex->source()->read(0, shown.data(), shown.size());
            fileSize = d->fileSizeLabel->text();
            d->reject();
        });
        view->onListCommand(32796);
        QVERIFY(QTest::qWaitFor([&] { return seen && !ks::jobBusy.load(); }, 60000));
        QVERIFY(shown == file("odd.bin").bytes);
        QVERIFY2(fileSize.contains("4,097"), qPrintable(fileSize));

        // Statistics of the docs folder, counted through the guest.
        guest->left->selectItem(child(root, "docs"));
        hooks_->shown.clear();
        view->onCommand(32783);
        QVERIFY(QTest::qWaitFor([this] { return !hooks_->shown.isEmpty() && !ks::jobBusy.load(); }, 60000));
        std::uint64_t bytes = file("docs/report.txt").bytes.size() + file("docs/deep/er/leaf.bin").bytes.size();
        QCOMPARE(hooks_->shown.value(0), QString("statistical results|size: %1  Folders: 3  Files: 2")
                                             .arg(QString::fromStdString(ks::FormatSize(std::int64_t(bytes)))));

        // The folder selected in the tree, with everything below it, hashed
        // (the chooser's tick box).
        QString target = QString::fromStdString((dir_ / "folder").string());
        QDir().mkpath(target);
        keelstone::fileHook = [target](const keelstone::FileRequest &request) {
            if (request.checked)
                *request.checked = true;
            return target;
        };
        view->onCommand(32797);
        QVERIFY(waitForIdle());
        delete hooks_;
        hooks_ = new shelltest::Hooks;
        QSettings().remove("copyOut/hash");
        QCOMPARE(log().back(), "Copy to " + target + " completed");
        for (const char *path : {"docs/report.txt", "docs/deep/er/leaf.bin"})
            QVERIFY2(fileBytes(target + "/" + path) == file(path).bytes, path);
        QFile sums(target + "/SHA256SUMS");
        QVERIFY(sums.open(QIODevice::ReadOnly));
        QVERIFY(sums.readAll().contains("  docs/deep/er/leaf.bin\n"));
        QVERIFY(QFile::exists(target + "/copy-report.json"));

        // The deleted file's content, from the selected row.
        click(guest->left, root);
        target = QString::fromStdString((dir_ / "deleted").string());
        QDir().mkpath(target);
        hooks_->answer = target;
        guest->right->clearSelection();
        for (int i = 0; i < guest->right->topLevelItemCount(); ++i)
            if (guest->right->topLevelItem(i)->text(4) == "deleted")
                guest->right->selectItem(guest->right->topLevelItem(i));
        QString goneName = guest->right->selectedItem()->text(0);
        view->onListCommand(32852);
        QVERIFY(waitForIdle());
        QVERIFY(fileBytes(target + "/" + goneName) == file("gone.bin").bytes);
    }

    void outerGoesLastWhicheverIsClosedFirst() {
        // The VMFS tab closes first: the disk keeps the mount it reads through.
        frame().closeVolumeTab(tabOf(image_));
        QCOMPARE(tabOf(image_), -1);
        CChildFrame *guest = frame().tab(tabOf(diskName()));
        QVERIFY(guest);
        CKeelstoneCtrlCtrl::Item *root = child(guest->left->rootItem(), "Root");
        guest->left->selectItem(root);
        QString target = QString::fromStdString((dir_ / "after-close").string());
        QDir().mkpath(target);
        hooks_->answer = target;
        guest->left->volumeView()->onCommand(32797);
        QVERIFY(waitForIdle());
        for (const auto &f : files_)
            if (!f.deleted)
                QVERIFY2(fileBytes(target + "/Root/" + QString::fromStdString(f.path)) == f.bytes, f.path.c_str());

        // Removing the datastore's device takes the disk and the guest tab
        // with it, before the datastore goes.
        frame().tabs()->setCurrentIndex(0);
        for (int i = 0; i < devices()->topLevelItemCount(); ++i)
            if (devices()->topLevelItem(i)->text(0) == image_)
                devices()->selectItem(devices()->topLevelItem(i));
        devices()->onCommand(ks::kCmdRemoveItem);
        QCOMPARE(frame().tabs()->count(), 1);
        QVERIFY(frame().deviceList.empty());
        QCOMPARE(devices()->topLevelItemCount(), 0);
        QVERIFY(frame().openVolumes.empty());

        // All again, left open for the window's own end.
        frame().openImages({image_});
        CChildFrame *vmfs = openVmfsFolder();
        QVERIFY(vmfs);
        CKeelstoneCtrlCtrl::Item *disk = openDisk(vmfs);
        QVERIFY(disk);
        QVERIFY(openGuest(disk));
        QCOMPARE(frame().tabs()->count(), 3);
    }

    void foldersAreListedOnAWorker() {
        std::string out;
        QVERIFY2(ks::test::makeGuestDisk(dir_, "slow.img", GuestKind::Fat32, shelltest::apartFolders(), &out), out.c_str());
        std::string path = (dir_ / "slow.img").string();
        std::shared_ptr<shelltest::GatedSource> gate;
        ks::Device device = shelltest::gatedDevice(path, gate);
        // Whatever fails below, the worker is let go before the window ends.
        struct Opener {
            std::shared_ptr<shelltest::GatedSource> gate;
            ~Opener() { gate->open(); }
        } opener{gate};
        frame().addDevice(std::move(device));
        CKeelstoneCtrlCtrl::Item *disk = devices()->selectedItem();
        QVERIFY(disk && child(disk, "Partition0"));

        // The file system is opened on a worker too: its tab is there at
        // once, the window goes on while the source does not answer, and
        // the progress window comes after a while.
        gate->shut();
        doubleClick(devices(), child(disk, "Partition0"));
        QVERIFY(tabOf(QString::fromStdString(path)) > 0);
        CChildFrame *tab = frame().tab(tabOf(QString::fromStdString(path)));
        auto *view = dynamic_cast<GuestView *>(tab->left->volumeView());
        QVERIFY(view);
        QVERIFY(QTest::qWaitFor([&] { return gate->held() > 0; }, 60000));
        QVERIFY(view->working());
        QVERIFY(!view->fileSystem());
        QVERIFY(QTest::qWaitFor([&] { return tab->left->progress()->isVisible(); }, 60000));
        QCOMPARE(tab->left->progress()->windowTitle(), QString("Analyse File system"));
        view->onCommand(32850);
        QCOMPARE(log().back(), QString(ks::kBusyWarning));
        gate->open();
        QVERIFY(waitForIdle());
        QVERIFY(view->fileSystem());
        CKeelstoneCtrlCtrl::Item *root = child(tab->left->rootItem(), "Root");
        CKeelstoneCtrlCtrl::Item *a = child(root, "a");
        CKeelstoneCtrlCtrl::Item *b = child(root, "b");
        QVERIFY(a && b);
        QVERIFY2(names(tab->right).contains("pad3.bin"), qPrintable(names(tab->right).join(", ")));

        // A folder read from a source that does not answer: the window goes
        // on; after a while the progress window names the folder.
        gate->shut();
        click(tab->left, a);
        QVERIFY(QTest::qWaitFor([&] { return gate->held() > 0; }, 60000));
        QVERIFY(view->working());
        QCOMPARE(tab->right->topLevelItemCount(), 0);
        CMyProgressDlg *progress = tab->left->progress();
        QVERIFY(QTest::qWaitFor([&] { return progress->isVisible(); }, 60000));
        QCOMPARE(progress->windowTitle(), QString("List folder /a"));
        // The file system is in use: other commands wait.
        view->onCommand(32783);
        QCOMPARE(log().back(), QString(ks::kBusyWarning));
        // Another folder selected meanwhile is listed when the first is done.
        click(tab->left, b);
        QCOMPARE(tab->right->topLevelItemCount(), 0);
        gate->open();
        QVERIFY(QTest::qWaitFor([&] { return !ks::jobBusy && names(tab->right) == QStringList{"three.txt"}; }, 60000));
        QVERIFY(!progress->isVisible());
        // The first folder was taken in: shown at once, its subfolder in the tree.
        click(tab->left, a);
        QVERIFY(!ks::jobBusy);
        QCOMPARE(names(tab->right), (QStringList{"inner", "one.txt", "pad2.bin"}));
        CKeelstoneCtrlCtrl::Item *inner = child(a, "inner");
        QVERIFY(inner);

        // Stopped: nothing is listed and the log says so; selected again, it is.
        gate->shut();
        int before = gate->held();
        click(tab->left, inner);
        QVERIFY(QTest::qWaitFor([&] { return gate->held() > before && progress->isVisible(); }, 60000));
        progress->reject();
        gate->open();
        QVERIFY(waitForIdle());
        QCOMPARE(tab->right->topLevelItemCount(), 0);
        QCOMPARE(log().back(), QString("List folder /a/inner is canceled"));
        click(tab->left, a);
        click(tab->left, inner);
        QVERIFY(waitForIdle());
        QCOMPARE(names(tab->right), QStringList{"two.txt"});
    }

    void guestFileOpensAsDisk() {
        if (!ks::test::haveGuestTools(GuestKind::Ext4))
            QSKIP("mkfs.ext4 missing");
        // An ext4 disk as images/inner.vmdk and its flat extent inside a FAT32 guest.
        std::string out;
        QVERIFY2(ks::test::makeGuestDisk(dir_, "inner.img", GuestKind::Ext4, ks::test::guestFiles(GuestKind::Ext4), &out),
                 out.c_str());
        std::vector<std::uint8_t> inner = fileBytes(QString::fromStdString((dir_ / "inner.img").string()));
        std::string descriptor =
            ks::test::vmdkDescriptor("RW " + std::to_string(inner.size() / 512) + " VMFS \"inner-flat.vmdk\"");
        std::vector<ks::test::GuestFile> files = {
            {"images/inner.vmdk", {descriptor.begin(), descriptor.end()}, ""},
            {"images/inner-flat.vmdk", inner, ""},
        };
        QVERIFY2(ks::test::makeGuestDisk(dir_, "outer.img", GuestKind::Fat32, files, &out), out.c_str());
        QString outer = QString::fromStdString((dir_ / "outer.img").string());
        frame().openImages({outer});
        CKeelstoneCtrlCtrl::Item *device = nullptr;
        for (int i = 0; i < devices()->topLevelItemCount(); ++i)
            if (devices()->topLevelItem(i)->text(0) == outer)
                device = devices()->topLevelItem(i);
        QVERIFY(device && child(device, "Partition0"));
        frame().tabs()->setCurrentIndex(0);
        doubleClick(devices(), child(device, "Partition0"));
        QVERIFY(waitForIdle());
        CChildFrame *guest = frame().tab(tabOf(outer));
        QVERIFY(guest);
        click(guest->left, child(child(guest->left->rootItem(), "Root"), "images"));
        QVERIFY(waitForIdle());

        // The row's menu offers it, the default for a .vmdk; a double-click opens it.
        CKeelstoneCtrlCtrl::Item *vmdk = row(guest->right, "inner.vmdk");
        QVERIFY(vmdk);
        QMenu *menu = guest->right->contextMenuAt(guest->right->visualItemRect(vmdk).center());
        QVERIFY(menu);
        QAction *open = keelstone::findCommand(menu, kCmdOpenAsDisk);
        QVERIFY(open && open->isEnabled());
        QCOMPARE(menu->defaultAction(), open);
        menu->hide();
        menu->deleteLater();
        doubleClick(guest->right, vmdk);
        QVERIFY(waitForIdle());
        const QString name = outer + "@Partition0!/images/inner.vmdk";
        QCOMPARE(log().back(), "Open as disk: " + name + " completed");
        CKeelstoneCtrlCtrl::Item *disk = devices()->selectedItem();
        QVERIFY(disk);
        QCOMPARE(disk->text(0), name);
        CKeelstoneCtrlCtrl::Item *partition = child(disk, "Partition0");
        QVERIFY(partition);

        // Its ext4 guest in a tab of its own, read through the FAT32 one.
        doubleClick(devices(), partition);
        QVERIFY(waitForIdle());
        CChildFrame *nested = frame().tab(tabOf(name));
        QVERIFY(nested);
        QVERIFY(names(nested->right).contains("docs"));
        const QString target = QString::fromStdString((dir_ / "nested-copy").string());
        QDir().mkpath(target);
        hooks_->answer = target;
        nested->left->selectItem(child(nested->left->rootItem(), "Root"));
        nested->left->volumeView()->onCommand(32797);
        QVERIFY(waitForIdle());
        for (const auto &f : ks::test::guestFiles(GuestKind::Ext4))
            QVERIFY2(fileBytes(target + "/Root/" + QString::fromStdString(f.path)) == f.bytes, f.path.c_str());

        // The outer guest's tab closes first: the disk keeps its file system.
        frame().closeVolumeTab(tabOf(outer));
        nested->left->volumeView()->onCommand(32850);
        QVERIFY(waitForIdle());
        QVERIFY(names(nested->right).contains("docs"));

        // Removing the image takes the disk and its tab with it.
        int tabs = frame().tabs()->count();
        frame().tabs()->setCurrentIndex(0);
        for (int i = 0; i < devices()->topLevelItemCount(); ++i)
            if (devices()->topLevelItem(i)->text(0) == outer)
                devices()->selectItem(devices()->topLevelItem(i));
        devices()->onCommand(ks::kCmdRemoveItem);
        QCOMPARE(frame().tabs()->count(), tabs - 1);
        QCOMPARE(tabOf(name), -1);
        for (const ks::Device &d : frame().deviceList)
            QVERIFY(d.displayName != outer.toStdString() && d.displayName != name.toStdString());
    }
};

QTEST_MAIN(GuestTest)
#include "guest_test.moc"
