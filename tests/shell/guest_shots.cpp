// Pictures of a guest disk opened through the real window, for a person to
// look at: the file list's menu on a .vmdk, the new disk in the device tab,
// the guest's tab with a deleted file and a guest file's menu, a file system
// opened and a folder listed from a slow source, and the copy-out chooser. Needs a
// display (xvfb-run) for the screen grabs that show menus:
//
//   keelstone-guest-shots OUTPUT-DIR
#include "fixture.h"

#include "guest_datastore.h"
#include "jobs/job_flags.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/outputwnd.h"
#include "shell/volumeview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMenu>
#include <QScreen>
#include <QTabWidget>
#include <QThread>

#include <cstdio>

using Item = CKeelstoneCtrlCtrl::Item;

int main(int argc, char **argv) {
    QApplication qtApp(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: keelstone-guest-shots OUTPUT-DIR\n");
        return 2;
    }
    QString out = argv[1];
    ks::test::TempDir dir;
    auto files = ks::test::guestFiles(ks::test::GuestKind::Fat32);
    files.push_back({"gone.bin", ks::test::patternBytes(9000, 77), "", true});
    std::string why;
    std::string image = ks::test::writeGuestDatastore(dir, ks::test::GuestKind::Fat32, files, &why);
    if (image.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    auto app = CKeelstoneApp::start(shelltest::programFolder(dir, 2), {QString::fromStdString(image)},
                                    [](ks::DeviceList &, ks::LogSink *) {});
    if (!app)
        return 1;
    CMainFrame &frame = app->frame();
    frame.resize(1400, 860);
    frame.show();
    shelltest::settle();
    auto screen = [&out](const char *name) {
        QPixmap shot = QApplication::primaryScreen()->grabWindow(0);
        if (!shot.save(QString("%1/%2.png").arg(out, name)))
            std::fprintf(stderr, "cannot save %s\n", name);
    };
    auto idle = [] { return shelltest::serveUntil([] { return !ks::jobBusy.load(); }, 60000); };

    // The datastore's VMFS tab, the vm folder shown.
    CKeelstoneLeftTreeCtrl *devices = frame.deviceTab()->left;
    Item *device = devices->topLevelItem(0);
    for (int i = 0; device && i < device->childCount(); ++i)
        if (device->child(i)->text(2) == "VMFS") {
            devices->selectItem(device->child(i));
            devices->handleDoubleClick(device->child(i));
        }
    idle();
    if (frame.tabs()->count() < 2)
        return 1;
    CChildFrame *vmfs = frame.tab(1);
    Item *vm = shelltest::child(shelltest::child(vmfs->left->rootItem(), "Root"), "vm");
    vmfs->left->selectItem(vm);
    Item *vmdk = shelltest::row(vmfs->right, "vm.vmdk");
    if (!vmdk)
        return 1;
    vmfs->right->clearSelection();
    vmfs->right->selectItem(vmdk);
    shelltest::settle();
    QMenu *menu = vmfs->right->contextMenuAt(vmfs->right->visualItemRect(vmdk).center());
    shelltest::settle();
    screen("guest-open-as-disk-menu");
    if (menu)
        menu->hide();

    // Open as disk: the device tab with the new disk selected.
    vmfs->left->volumeView()->onListCommand(kCmdOpenAsDisk);
    idle();
    shelltest::settle();
    screen("guest-device-tab");

    // The guest partition in a tab of its own.
    Item *disk = devices->selectedItem();
    Item *partition = disk ? shelltest::child(disk, "Partition0") : nullptr;
    if (!partition)
        return 1;
    devices->selectItem(partition);
    devices->handleDoubleClick(partition);
    idle();
    shelltest::settle();
    screen("guest-tab");

    // A guest file opens as a disk too.
    CChildFrame *guest = frame.tab(frame.tabs()->count() - 1);
    if (Item *odd = shelltest::row(guest->right, "odd.bin")) {
        guest->right->clearSelection();
        guest->right->selectItem(odd);
        QMenu *fileMenu = guest->right->contextMenuAt(guest->right->visualItemRect(odd).center());
        shelltest::settle();
        screen("guest-file-menu");
        if (fileMenu)
            fileMenu->hide();
    }

    // A folder listed from a source that does not answer yet: the window
    // stays usable, the progress window names the folder; then the list.
    if (ks::test::makeGuestDisk(dir, "slow.img", ks::test::GuestKind::Fat32, shelltest::apartFolders(), &why)) {
        std::shared_ptr<shelltest::GatedSource> gate;
        frame.addDevice(shelltest::gatedDevice((dir / "slow.img").string(), gate));
        Item *slow = devices->selectedItem();
        Item *part = slow ? shelltest::child(slow, "Partition0") : nullptr;
        if (part) {
            // Its file system opens on a worker: the tab is there at once.
            gate->shut();
            devices->selectItem(part);
            devices->handleDoubleClick(part);
            CChildFrame *tab = frame.tab(frame.tabs()->count() - 1);
            shelltest::serveUntil([tab] { return tab->left->progress()->isVisible(); }, 60000);
            shelltest::settle();
            screen("guest-opening");
            gate->open();
            idle();
            Item *a = shelltest::child(shelltest::child(tab->left->rootItem(), "Root"), "a");
            gate->shut();
            if (a)
                tab->left->selectItem(a);
            shelltest::serveUntil([tab] { return tab->left->progress()->isVisible(); }, 60000);
            shelltest::settle();
            screen("guest-listing");
            gate->open();
            idle();
            shelltest::settle();
            screen("guest-listed");
        }
        gate->open();
        frame.tabs()->setCurrentWidget(guest);
    }

    // Copy-out of the docs folder: the chooser, then the log.
    Item *docs = shelltest::child(shelltest::child(guest->left->rootItem(), "Root"), "docs");
    if (docs)
        guest->left->selectItem(docs);
    idle();
    QString target = QDir(out).filePath("guest-copy");
    QDir(target).removeRecursively();
    QDir().mkpath(target);
    bool chooser = false;
    shelltest::whenModal<QFileDialog>([&](QFileDialog *d) {
        chooser = true;
        d->setDirectory(target);
        shelltest::serveUntil([] { return false; }, 300);
        screen("guest-copy-chooser");
        d->selectFile(target);
        static_cast<QDialog *>(d)->accept();
    });
    guest->left->volumeView()->onCommand(32797);
    idle();
    shelltest::settle();
    screen("guest-copied");
    std::printf("chooser %s; copied to %s\n", chooser ? "shown" : "not shown", qPrintable(target));
    return 0;
}
