// Pictures of the real window for a person to look at, and the time the
// window takes to copy many small files out. Starts the program on the given
// images (or a small disk of its own), walks the main views and saves each
// as a PNG named VIEW-SUFFIX.png in the output folder:
//
//   keelstone-shots OUTPUT-DIR LANGUAGE-BYTE SUFFIX [IMAGE...]
//   keelstone-shots --many-files IMAGE COUNT     (writes a test volume)
//
// With an image holding folders of many files (--many-files), the first
// such folder is copied out through the window and the time printed.
#include "fixture.h"

#include "jobs/device_tree.h"
#include "jobs/job_flags.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/hexview.h"
#include "shell/lgdlg.h"
#include "shell/menus.h"
#include "shell/outputwnd.h"
#include "shell/raidform.h"
#include "shell/volumeview.h"
#include "striped_set.h"
#include "vmfs_builder.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QThread>

#include <cstdio>

namespace {

// count files in folders of 1000 ("vm00/file0000.log" ...), small enough
// that some stay in their descriptors and the rest take one sub-block.
int writeManyFiles(const char *path, int count) {
    ks::build::VolumeSpec spec;
    spec.container = ks::build::Container::Mbr;
    for (int folder = 0; folder * 1000 < count; ++folder) {
        char name[16];
        std::snprintf(name, sizeof name, "vm%02d", folder);
        ks::build::Node dir = ks::build::directory(name, {});
        for (int i = folder * 1000; i < std::min(count, folder * 1000 + 1000); ++i) {
            char file[24];
            std::snprintf(file, sizeof file, "file%05d.log", i);
            dir.children.push_back(ks::build::file(file, i % 3 == 0 ? 200 : 700 + std::uint64_t(i % 1000), std::uint32_t(i)));
        }
        spec.root.push_back(std::move(dir));
    }
    ks::build::writeVolume(path, spec);
    return 0;
}

using Item = CKeelstoneCtrlCtrl::Item;

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--many-files")
        return writeManyFiles(argv[2], std::atoi(argv[3]));
    QApplication qtApp(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: keelstone-shots OUTPUT-DIR LANGUAGE-BYTE SUFFIX [IMAGE...]\n"
                             "       keelstone-shots --many-files IMAGE COUNT\n");
        return 2;
    }
    QString out = argv[1];
    QString suffix = argv[3];
    ks::test::TempDir dir;
    QString folder = shelltest::programFolder(dir, std::atoi(argv[2]));
    QStringList images;
    for (int i = 4; i < argc; ++i)
        images << QFileInfo(argv[i]).absoluteFilePath();
    if (images.isEmpty())
        images << shelltest::vmfsHeaderImage(dir, "disk.img", true);
    auto app = CKeelstoneApp::start(folder, images, [](ks::DeviceList &, ks::LogSink *) {});
    if (!app)
        return 1;
    CMainFrame &frame = app->frame();
    frame.resize(1400, 860);
    frame.show();
    shelltest::settle();
    auto save = [&out, &suffix](QWidget *w, const char *name) {
        QString file = QString("%1/%2-%3.png").arg(out, name, suffix);
        if (!w->grab().save(file))
            std::fprintf(stderr, "cannot save %s\n", qPrintable(file));
    };
    auto idle = [] { return shelltest::serveUntil([] { return !ks::jobBusy.load(); }, 600000); };

    CKeelstoneLeftTreeCtrl *tree = frame.deviceTab()->left;
    Item *device = tree->topLevelItem(0);
    if (!device)
        return 1;

    // Quick scan of the first device, with its progress window.
    tree->selectItem(device);
    frame.onCommand(32847);
    if (shelltest::serveUntil([tree] { return tree->progress()->isVisible() && tree->progress()->position() > 0; }, 5000)) {
        shelltest::settle();
        save(tree->progress(), "progress");
    }
    idle();
    shelltest::settle();
    device = tree->topLevelItem(0);
    Item *vmfs = nullptr;
    for (int i = 0; i < device->childCount(); ++i)
        if (device->child(i)->text(2) == "VMFS" && !vmfs)
            vmfs = device->child(i);
    tree->selectItem(vmfs ? vmfs : device);
    tree->showProperties();
    shelltest::settle();
    save(&frame, "device-tab");

    // The device tree sorted by name, Z to A (two clicks on the header), its
    // header menu, then back to the disk order with a third click.
    for (int i = 0; i < 2; ++i)
        tree->header()->sectionClicked(0);
    shelltest::settle();
    save(&frame, "device-tab-sorted");
    if (QMenu *menu = tree->headerMenuAt({})) {
        menu->popup(tree->header()->mapToGlobal(QPoint(40, tree->header()->height())));
        shelltest::settle();
        if (!QGuiApplication::primaryScreen()->grabWindow(0).save(QString("%1/device-header-menu-%2.png").arg(out, suffix)))
            std::fprintf(stderr, "cannot save the header menu\n");
        menu->close();
    }
    tree->header()->sectionClicked(0);

    // A RAID being assembled: members, a generated table, the parameters.
    frame.onCommand(32823);
    tree->clearSelection();
    for (int i = 0; i < tree->topLevelItemCount() - 1; ++i)
        tree->topLevelItem(i)->setSelected(true);
    tree->onCommand(32826);
    if (frame.raidFormDlg()->members->topLevelItemCount() < 3)
        tree->onCommand(32826);
    frame.raidFormDlg()->level->setCurrentIndex(2);
    shelltest::settle();
    save(&frame, "raid-form");

    // The logical-volume dialog with the first VMFS partition chosen.
    shelltest::whenModal<CLgDlg>([&save](CLgDlg *d) {
        Item *first = d->tree->topLevelItem(0);
        for (int i = 0; first && i < first->childCount(); ++i)
            if (first->child(i)->text(2) == "VMFS")
                d->tree->selectItem(first->child(i));
        d->addExtent();
        shelltest::serveUntil([] { return false; }, 200);
        save(d, "lv-dialog");
        d->reject();
    });
    frame.onCommand(32836);

    // The region dialog with a range typed in.
    tree->selectItem(tree->topLevelItem(0));
    shelltest::whenModal<CCreateRegionDlg>([&save](CCreateRegionDlg *d) {
        d->start->setText("2048");
        d->startUnit->setCurrentIndex(5);
        d->size->setText("100");
        d->sizeUnit->setCurrentIndex(2);
        shelltest::serveUntil([] { return false; }, 200);
        save(d, "region-dialog");
        d->reject();
    });
    frame.onCommand(32827);

    // The last image's first VMFS partition in a tab (the many-files volume
    // when one is given), one folder deep.
    device = tree->topLevelItem(images.size() - 1);
    for (int i = 0; device && i < device->childCount(); ++i)
        if (device->child(i)->text(2) == "VMFS") {
            tree->selectItem(device->child(i));
            tree->handleDoubleClick(device->child(i));
            break;
        }
    idle();
    shelltest::settle();
    if (frame.tabs()->count() > 1) {
        CKeelstoneLeftTreeCtrl *volumeTree = frame.tab(1)->left;
        CKeelstoneRightListCtrl *list = frame.tab(1)->right;
        Item *root = shelltest::child(volumeTree->rootItem(), "Root");
        if (root) {
            volumeTree->selectItem(root);
            volumeTree->volumeView()->itemClicked(root);
        }
        shelltest::settle();
        save(&frame, "volume-tab");
        Item *sub = volumeTree->childItem(root);
        if (sub) {
            volumeTree->expandItem(root);
            volumeTree->selectItem(sub);
            volumeTree->volumeView()->itemClicked(sub);
            for (int i = 0; i < 2; ++i)
                list->header()->sectionClicked(1); // size, largest first
        }
        shelltest::settle();
        save(&frame, "volume-tab-files");

        // The hex view of the first file.
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->topLevelItem(i)->text(6) != "0") {
                list->clearSelection();
                list->selectItem(list->topLevelItem(i));
                break;
            }
        bool seen = false;
        shelltest::whenModal<CHexViewDlg>([&](CHexViewDlg *d) {
            seen = true;
            shelltest::serveUntil([] { return false; }, 200);
            save(d, "hex-view");
            d->reject();
        });
        volumeTree->volumeView()->onListCommand(32796);
        shelltest::serveUntil([&seen] { return seen && !ks::jobBusy.load(); }, 20000);

        // Copy-out of the folder through the window, timed; its progress
        // window half-way.
        if (sub && sub->text(0).startsWith("vm")) {
            QString target = QDir(out).filePath("copy-" + suffix);
            QDir(target).removeRecursively();
            QDir().mkpath(target);
            keelstone::fileHook = [target](const keelstone::FileRequest &) { return target; };
            volumeTree->selectItem(root);
            QElapsedTimer clock;
            clock.start();
            volumeTree->volumeView()->onCommand(32797);
            bool shot = false;
            shelltest::serveUntil([&] {
                if (!shot && clock.elapsed() > 150 && volumeTree->progress()->isVisible()) {
                    save(volumeTree->progress(), "copy-progress");
                    shot = true;
                }
                return !ks::jobBusy.load();
            }, 600000);
            std::printf("window copy-out of %s: %.2f s\n", qPrintable(root->text(0)), double(clock.elapsed()) / 1000.0);
            keelstone::fileHook = nullptr;
            QDir(target).removeRecursively();
        }
    }
    // Verify of the first device from its menu: the menu on the screen, the
    // progress window, the result's message and the log.
    frame.tabs()->setCurrentIndex(0);
    device = tree->topLevelItem(0);
    tree->selectItem(device);
    tree->scrollToItem(device);
    if (QMenu *menu = tree->contextMenuAt(tree->visualItemRect(device).center())) {
        shelltest::settle();
        if (!QGuiApplication::primaryScreen()->grabWindow(0).save(QString("%1/verify-menu-%2.png").arg(out, suffix)))
            std::fprintf(stderr, "cannot save the menu\n");
        menu->hide();
        if (QAction *verify = keelstone::findCommand(menu, ks::kCmdVerify); verify && verify->isEnabled()) {
            shelltest::whenModal<QMessageBox>([&save](QMessageBox *box) {
                shelltest::serveUntil([] { return false; }, 200);
                save(box, "verify-result");
                box->accept();
            });
            verify->trigger();
            if (shelltest::serveUntil([tree] { return tree->progress()->isVisible() && tree->progress()->position() > 0; }, 5000)) {
                shelltest::settle();
                save(tree->progress(), "verify-progress");
            }
            idle();
            shelltest::settle();
        }
    }
    frame.log()->resize(frame.log()->width(), 200);
    shelltest::settle();
    save(&frame, "window-log");

    // Detect on a striped set given out of order, one member absent: the
    // RAID form with its Detect button, and the candidates found.
    {
        ks::test::TempDir files;
        const std::vector<std::string> columns = shelltest::stripedDatastore(files);
        QStringList members;
        for (int c : {2, 0, 3, 1})
            members << QString::fromStdString(columns[std::size_t(c)]);
        frame.openImages(members);
        frame.onCommand(32823);
        tree->clearSelection();
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (members.contains(tree->topLevelItem(i)->text(0)))
                tree->topLevelItem(i)->setSelected(true);
        tree->onCommand(32826);
        CRaidFormDlg *form = frame.raidFormDlg();
        form->members->setCheck(form->members->topLevelItem(2), 1);
        shelltest::settle();
        save(&frame, "raid-form-detect");
        form->detect->click();
        shelltest::serveUntil([form] { return form->detectDialog && !ks::jobBusy.load(); }, 600000);
        if (form->detectDialog) {
            shelltest::settle();
            save(form->detectDialog, "raid-detect");
        }
    }
    return 0;
}
