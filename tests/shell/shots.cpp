// Starts the program on an image, runs a quick scan, shows the region dialog,
// opens the first VMFS partition and browses into it, saving a picture of
// each step into a folder for a person to look at.
#include "fixture.h"

#include "jobs/job_flags.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/lgdlg.h"
#include "shell/raidform.h"
#include "shell/outputwnd.h"
#include "shell/volumeview.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTabWidget>
#include <QThread>

#include <cstdio>

namespace {

// Serves events until done() holds or ms have passed.
bool serveUntil(const std::function<bool()> &done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void settle() {
    serveUntil([] { return false; }, 300);
}

} // namespace

int main(int argc, char **argv) {
    QApplication qtApp(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: keelstone-shots OUTPUT-DIR LANGUAGE-BYTE [IMAGE...]\n");
        return 2;
    }
    QString out = argv[1];
    ks::test::TempDir dir;
    QString folder = shelltest::programFolder(dir, std::atoi(argv[2]));
    QStringList images;
    for (int i = 3; i < argc; ++i)
        images << argv[i];
    if (images.isEmpty())
        images << shelltest::vmfsHeaderImage(dir, "disk.img", true);
    auto app = CKeelstoneApp::start(folder, images, [](ks::DeviceList &, ks::LogSink *) {});
    if (!app)
        return 1;
    CMainFrame &frame = app->frame();
    frame.show();
    settle();
    auto save = [&out](QWidget *w, const char *name) {
        if (!w->grab().save(out + "/" + name))
            std::fprintf(stderr, "cannot save %s\n", name);
    };
    auto idle = [] { return serveUntil([] { return !ks::jobBusy.load(); }, 60000); };

    CKeelstoneLeftTreeCtrl *tree = frame.deviceTab()->left;
    auto *device = tree->topLevelItem(0);
    if (!device)
        return 1;

    // Quick scan of the whole first device, with its progress window.
    tree->selectItem(device);
    frame.onCommand(32847);
    if (serveUntil([tree] { return tree->progress()->isVisible() && tree->progress()->position() > 0; }, 5000))
        save(tree->progress(), "progress.png");
    idle();
    settle();
    device = tree->topLevelItem(0);
    auto *last = device->childCount() ? device->child(device->childCount() - 1) : device;
    tree->selectItem(last);
    tree->showProperties();
    settle();
    save(&frame, "device-tab.png");

    // A RAID being assembled: members, a generated table, the parameters.
    frame.onCommand(32823);
    tree->clearSelection();
    tree->topLevelItem(0)->setSelected(true);
    tree->onCommand(32826);
    tree->onCommand(32826);
    tree->onCommand(32826);
    frame.raidFormDlg()->members->setCheck(frame.raidFormDlg()->members->topLevelItem(1), 1);
    frame.raidFormDlg()->level->setCurrentIndex(2);
    settle();
    save(&frame, "raid-form.png");

    // The logical-volume dialog with the first VMFS partition chosen.
    shelltest::whenModal<CLgDlg>([&save, device](CLgDlg *d) {
        auto *first = d->tree->topLevelItem(0);
        for (int i = 0; first && i < first->childCount(); ++i)
            if (first->child(i)->text(2) == "VMFS")
                d->tree->selectItem(first->child(i));
        d->addExtent();
        serveUntil([] { return false; }, 200);
        save(d, "lv-dialog.png");
        d->reject();
    });
    frame.onCommand(32836);

    // The region dialog with a range typed in.
    tree->selectItem(device);
    shelltest::whenModal<CCreateRegionDlg>([&save](CCreateRegionDlg *d) {
        d->start->setText("2048");
        d->startUnit->setCurrentIndex(5);
        d->size->setText("100");
        d->sizeUnit->setCurrentIndex(2);
        serveUntil([] { return false; }, 200);
        save(d, "region-dialog.png");
        d->reject();
    });
    frame.onCommand(32827);

    // The first VMFS partition in a tab, one folder deep.
    device = tree->topLevelItem(0);
    for (int i = 0; i < device->childCount(); ++i)
        if (device->child(i)->text(2) == "VMFS") {
            tree->selectItem(device->child(i));
            tree->handleDoubleClick(device->child(i));
            break;
        }
    idle();
    settle();
    if (frame.tabs()->count() > 1) {
        CKeelstoneLeftTreeCtrl *volumeTree = frame.tab(1)->left;
        save(&frame, "volume-tab.png");
        CKeelstoneCtrlCtrl::Item *root = volumeTree->rootItem();
        CKeelstoneCtrlCtrl::Item *top = root ? volumeTree->childItem(root) : nullptr;
        for (CKeelstoneCtrlCtrl::Item *i = top; i; i = volumeTree->nextSiblingItem(i))
            if (i->text(0) == "Root")
                top = i;
        if (top) {
            volumeTree->selectItem(top);
            volumeTree->volumeView()->itemClicked(top);
            if (CKeelstoneCtrlCtrl::Item *sub = volumeTree->childItem(top)) {
                volumeTree->expandItem(top);
                volumeTree->selectItem(sub);
                volumeTree->volumeView()->itemClicked(sub);
            }
        }
        settle();
        save(&frame, "volume-tab-2.png");
    }
    save(frame.log(), "log.png");
    return 0;
}
