// Starts the program on a small image, opens its VMFS partition, posts a few
// coloured log lines and saves pictures of the window into a folder.
#include "fixture.h"

#include "base/log.h"
#include "jobs/job_flags.h"
#include "shell/app.h"
#include "shell/outputwnd.h"
#include "shell/volumeview.h"

#include <QApplication>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>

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
        images << shelltest::vmfsHeaderImage(dir);
    auto app = CKeelstoneApp::start(folder, images, [](ks::DeviceList &, ks::LogSink *) {});
    if (!app)
        return 1;
    CMainFrame &frame = app->frame();
    frame.show();
    ks::PostLog(frame.log(), "Quick Scan", "Quick scan: disk0,please wait...", 0);
    ks::PostLog(frame.log(), "Quick Scan", "Scan partition: Partition3 1.0 GB", 1);
    ks::PostLog(frame.log(), "warning", "The other threads is working,please wait...", 2);
    ks::PostLog(frame.log(), "error", "Failed to open or read:/dev/sdz", 3);
    auto *tree = frame.deviceTab()->left;
    if (auto *device = tree->topLevelItem(0)) {
        tree->selectItem(device->childCount() ? device->child(device->childCount() - 1) : device);
        tree->showProperties();
    }
    QTimer::singleShot(500, [&] {
        frame.grab().save(out + "/device-tab.png");
        auto *device = tree->topLevelItem(0);
        for (int i = 0; device && i < device->childCount(); ++i)
            if (device->child(i)->text(2) == "VMFS") {
                tree->selectItem(device->child(i));
                tree->handleDoubleClick(device->child(i));
                break;
            }
        QTimer::singleShot(1500, [&] {
            frame.grab().save(out + "/volume-tab.png");
            if (frame.tabs()->count() > 1) {
                auto *volumeTree = frame.tab(1)->left;
                if (auto *root = volumeTree->rootItem())
                    if (auto *first = volumeTree->childItem(root))
                        if (auto *next = volumeTree->nextSiblingItem(first)) {
                            volumeTree->selectItem(next);
                            volumeTree->volumeView()->itemClicked(next);
                        }
                frame.grab().save(out + "/volume-tab-2.png");
            }
            QTimer::singleShot(ks::jobBusy ? 3000 : 10, [] { QApplication::quit(); });
        });
    });
    return QApplication::exec();
}
