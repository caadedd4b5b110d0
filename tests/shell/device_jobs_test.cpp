// The device tab's commands that add partitions: regions, the quick scan and
// scan-information files, driven through the window on a small image.
#include "steps.h"

#include "jobs/job_flags.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/langpack.h"
#include "shell/messages.h"
#include "shell/outputwnd.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>

using ks::test::TempDir;
using Item = CKeelstoneCtrlCtrl::Item;

namespace {

constexpr std::int64_t kVmfsStart = 8192 * 512; // the fixture's VMFS partition

using shelltest::Hooks;
using shelltest::messagesOf;
using shelltest::waitForIdle;

QStringList textsOf(const Item *item) {
    QStringList out;
    for (int c = 0; c < 5; ++c)
        out << item->text(c);
    return out;
}

// Children of a device item drawn in the colour of found partitions.
QList<Item *> foundItems(Item *device) {
    QList<Item *> out;
    for (int i = 0; i < device->childCount(); ++i)
        if (device->child(i)->foreground(0).color() == QColor(0, 200, 0))
            out << device->child(i);
    return out;
}

struct Desk {
    TempDir dir;
    QString image = shelltest::vmfsHeaderImage(dir, "disk.img", true);
    std::unique_ptr<CKeelstoneApp> app =
        CKeelstoneApp::start(shelltest::programFolder(dir, 2), {image}, [](ks::DeviceList &, ks::LogSink *) {});
    CMainFrame &frame() { return app->frame(); }
    CKeelstoneLeftTreeCtrl *tree() { return frame().deviceTab()->left; }
    Item *device() { return tree()->topLevelItem(0); }
    QString lastLine() { return QString::fromStdString(frame().log()->rows().back().message); }
    int lastLevel() { return frame().log()->rows().back().level; }

    bool quickScan(Item *selected) {
        tree()->selectItem(selected);
        frame().onCommand(32847);
        return waitForIdle();
    }
};

} // namespace

class DeviceJobsTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        ks::jobBusy = false;
        ks::jobCancel = false;
    }

    void regionDialogTakesOnlyRangesInsideTheDevice_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("startUnit");
        QTest::addColumn<QString>("size");
        QTest::addColumn<int>("sizeUnit");
        QTest::addColumn<qint64>("startBytes"); // -1: "parameter error!", the dialog stays open
        QTest::addColumn<qint64>("sizeBytes");
        QTest::newRow("up to the device's end") << "0" << 0 << "1000" << 5 << qint64(-1) << qint64(0);
        QTest::newRow("one sector short of it") << "0" << 0 << "999" << 5 << qint64(0) << qint64(999 * 512);
        QTest::newRow("digits then letters") << "12abc" << 0 << "1" << 1 << qint64(12) << qint64(1024);
        QTest::newRow("size 0") << "5" << 0 << "0" << 0 << qint64(-1) << qint64(0);
        QTest::newRow("start past the end") << "1" << 2 << "1" << 0 << qint64(-1) << qint64(0);
        QTest::newRow("not a number") << "x" << 3 << "2" << 5 << qint64(0) << qint64(1024);
    }
    void regionDialogTakesOnlyRangesInsideTheDevice() {
        QFETCH(QString, start);
        QFETCH(int, startUnit);
        QFETCH(QString, size);
        QFETCH(int, sizeUnit);
        QFETCH(qint64, startBytes);
        QFETCH(qint64, sizeBytes);
        keelstone::LanguagePack pack;
        QVERIFY(pack.load(QDir(KEELSTONE_DESK_DIR).filePath("KeelstoneXe.rcc")));
        Hooks hooks;
        CCreateRegionDlg dialog(pack, 1000 * 512, 512);
        QCOMPARE(dialog.info->text(), QString("size: 0.5 MB(1000 sectors)"));
        QCOMPARE(dialog.sizeUnit->count(), 6);
        QCOMPARE(dialog.sizeUnit->itemText(5), QString("Sectors"));
        QCOMPARE(dialog.startUnit->currentText(), QString("Bytes"));
        dialog.show();
        dialog.start->setText(start);
        dialog.startUnit->setCurrentIndex(startUnit);
        dialog.size->setText(size);
        dialog.sizeUnit->setCurrentIndex(sizeUnit);
        dialog.accept();
        if (startBytes < 0) {
            QCOMPARE(hooks.shown, QStringList{"|parameter error!"});
            QVERIFY(dialog.isVisible());
            return;
        }
        QVERIFY(hooks.shown.isEmpty());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(qint64(dialog.startBytes), startBytes);
        QCOMPARE(qint64(dialog.sizeBytes), sizeBytes);
    }

    void createRegionAddsAnItemUnderTheDevice() {
        Desk desk;
        QVERIFY(desk.app);
        desk.frame().show();
        Hooks hooks;
        QCOMPARE(desk.device()->childCount(), 2);

        desk.tree()->selectItem(desk.device()->child(0));
        desk.frame().onCommand(32827); // a partition: no dialog
        QCOMPARE(desk.lastLine(), QString("Please select correct device"));

        // First a refused size, then a range whose header one MiB in says VMFS.
        bool refusedAndStillOpen = false;
        shelltest::whenModal<CCreateRegionDlg>([&](CCreateRegionDlg *d) {
            d->size->setText("0");
            d->accept();
            refusedAndStillOpen = hooks.shown == QStringList{"|parameter error!"} && d->isVisible();
            d->start->setText("8192");
            d->startUnit->setCurrentIndex(5);
            d->size->setText("1");
            d->sizeUnit->setCurrentIndex(2);
            d->accept();
        });
        desk.tree()->selectItem(desk.device());
        desk.frame().onCommand(32827);
        QVERIFY(refusedAndStillOpen);
        QCOMPARE(desk.device()->childCount(), 3);
        Item *region = desk.device()->child(2);
        QString name = "Region3 On " + desk.image;
        QCOMPARE(textsOf(region), (QStringList{name, "Region", "VMFS", "4.0 MB", "16.0 MB"}));
        const ks::Partition &made = desk.frame().deviceList.front().partitions.back();
        QCOMPARE(made.sizeBytes, std::int64_t(16) << 20); // the header's size, not the typed one
        QCOMPARE(made.startOffset, kVmfsStart);

        shelltest::whenModal<CCreateRegionDlg>([](CCreateRegionDlg *d) { d->reject(); });
        desk.frame().onCommand(32827);
        QCOMPARE(desk.device()->childCount(), 3);

        // The region opens in a volume tab like any VMFS partition.
        desk.tree()->handleDoubleClick(region);
        QCOMPARE(desk.frame().tabs()->count(), 2);
        QCOMPARE(desk.frame().tabs()->tabText(1), QString(name).replace(desk.image, "disk.img"));
        QVERIFY(waitForIdle());
        desk.frame().tabs()->setCurrentIndex(0);

        // A device that cannot be opened any more: no region, an error line.
        QVERIFY(QFile::remove(desk.image));
        shelltest::whenModal<CCreateRegionDlg>([](CCreateRegionDlg *d) {
            d->size->setText("1");
            d->accept();
        });
        desk.tree()->selectItem(desk.device());
        desk.frame().onCommand(32827);
        QCOMPARE(desk.device()->childCount(), 3);
        QCOMPARE(desk.lastLine(), "Create Region: " + desk.image + " failed");
        QCOMPARE(desk.lastLevel(), int(ks::kLogError));
    }

    void quickScanFindsTheVolumeOnceAndShowsProgress() {
        Desk desk;
        QVERIFY(desk.app);
        desk.frame().show();
        Hooks hooks;
        QVERIFY(desk.quickScan(desk.device()));
        QStringList log = messagesOf(*desk.frame().log());
        int start = int(log.indexOf("Quick scan: " + desk.image + ",please wait..."));
        int end = int(log.indexOf("Quick scan: " + desk.image + " completed"));
        QVERIFY(start >= 0 && start < end);
        // The count found, before the end line.
        int foundCount = 0;
        for (const ks::Partition &p : desk.frame().deviceList.front().partitions)
            foundCount += p.origin == 8;
        QVERIFY(foundCount > 0);
        QCOMPARE(log.indexOf(QString("Quick scan: %1 VMFS partition(s) found").arg(foundCount)), end - 1);
        // 24 MiB in 2 MiB pieces; the window closed at the end.
        CMyProgressDlg *progress = desk.tree()->progress();
        QCOMPARE(progress->maximum(), 12);
        QCOMPARE(progress->position(), 11);
        QVERIFY2(progress->details().startsWith("12 / 12"), qPrintable(progress->details()));
        QVERIFY(!progress->isVisible());
        QCOMPARE(progress->windowTitle(), QString("Scan partition"));

        QList<Item *> found = foundItems(desk.device());
        QCOMPARE(found.size(), 1);
        QCOMPARE(found[0]->text(2), QString("VMFS"));
        QCOMPARE(found[0]->text(3), QString("20.0 MB"));
        QCOMPARE(found[0]->text(4), QString("2.0 MB"));
        QString foundName = found[0]->text(0);

        // A volume tab on the found partition stays usable while later scans
        // replace the device's partitions, and it is still known as open.
        desk.tree()->handleDoubleClick(found[0]);
        QCOMPARE(desk.frame().tabs()->count(), 2);
        QVERIFY(waitForIdle());
        desk.frame().tabs()->setCurrentIndex(0);

        // Scanning the found partition's own range finds the same volume; the
        // earlier result is gone first.
        QVERIFY(desk.quickScan(found[0]));
        QCOMPARE(foundItems(desk.device()).size(), 1);
        QVERIFY(desk.quickScan(desk.device()));
        found = foundItems(desk.device());
        QCOMPARE(found.size(), 1);
        QCOMPARE(found[0]->text(0), foundName);
        QCOMPARE(desk.frame().tab(1)->left->volumePartition()->name, foundName.toStdString());
        desk.tree()->handleDoubleClick(found[0]);
        QCOMPARE(desk.frame().tabs()->count(), 2);
        QCOMPARE(hooks.shown, QStringList{"|" + desk.app->pack().string(10078)});
    }

    void scanInformationIsSavedAndOpenedAgain() {
        Desk desk;
        QVERIFY(desk.app);
        desk.frame().show();
        Hooks hooks;
        QVERIFY(desk.quickScan(desk.device()));
        QCOMPARE(foundItems(desk.device()).size(), 1);
        QStringList foundTexts = textsOf(foundItems(desk.device())[0]);
        QString path = QString::fromStdString((desk.dir / "found.ksscn").string());

        desk.tree()->selectItem(desk.device()->child(0));
        desk.frame().onCommand(32822);
        QCOMPARE(desk.lastLine(), QString("Please select correct device"));
        QVERIFY(hooks.requests.empty());

        hooks.answer = path;
        desk.tree()->selectItem(desk.device());
        desk.frame().onCommand(32822);
        QVERIFY(waitForIdle());
        QCOMPARE(hooks.requests.size(), std::size_t(1));
        QCOMPARE(hooks.requests[0].kind, keelstone::FileRequest::Save);
        QCOMPARE(hooks.requests[0].defaultSuffix, QString("ksscn"));
        QCOMPARE(hooks.requests[0].defaultName, QString("keelstone"));
        QVERIFY(QFileInfo(path).size() > 0);
        QStringList log = messagesOf(*desk.frame().log());
        QVERIFY(log.indexOf("Save scan information: " + desk.image + ",please wait...") <
                log.indexOf("Save scan information: " + desk.image + " completed"));

        desk.tree()->selectItem(desk.device());
        desk.tree()->onCommand(32776); // clear found partitions
        QVERIFY(foundItems(desk.device()).isEmpty());

        hooks.answer.clear(); // the chooser is cancelled: no job
        std::size_t lines = desk.frame().log()->rows().size();
        desk.tree()->selectItem(desk.device());
        desk.frame().onCommand(32820);
        QVERIFY(!ks::jobBusy);
        QCOMPARE(desk.frame().log()->rows().size(), lines);

        hooks.answer = path;
        desk.frame().onCommand(32820);
        QVERIFY(waitForIdle());
        QCOMPARE(hooks.requests.back().kind, keelstone::FileRequest::Open);
        QList<Item *> found = foundItems(desk.device());
        QCOMPARE(found.size(), 1);
        QCOMPARE(textsOf(found[0]), foundTexts);
        QCOMPARE(desk.lastLine(), "Open scan information: " + desk.image + " completed");
    }
};

QTEST_MAIN(DeviceJobsTest)
#include "device_jobs_test.moc"
