#include "steps.h"

#include "jobs/job.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/langpack.h"
#include "shell/menus.h"
#include "shell/messages.h"
#include "shell/outputwnd.h"
#include "vmfs/filter.h"
#include "base/format.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QDockWidget>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using ks::test::TempDir;
using shelltest::doubleClick;
using shelltest::messagesOf;
using shelltest::waitForIdle;

namespace {

CKeelstoneApp::Enumerate noDisks() {
    return [](ks::DeviceList &, ks::LogSink *) {};
}

// Collects the message boxes the shell would have shown.
struct Messages {
    Messages() {
        keelstone::messageHook = [this](const QString &caption, const QString &text) { shown << caption + "|" + text; };
    }
    ~Messages() { keelstone::messageHook = nullptr; }
    QStringList shown;
};

// The program in English on the small image with a VMFS partition.
struct OnHeaderImage {
    TempDir dir;
    QString folder = shelltest::programFolder(dir, 2);
    QString image = shelltest::vmfsHeaderImage(dir);
    std::unique_ptr<CKeelstoneApp> app = CKeelstoneApp::start(folder, {image}, noDisks());
};

// A test job that runs until it is cancelled; started turns true once it runs.
void startJobUntilCancelled(CKeelstoneLeftTreeCtrl *tree, std::atomic<bool> &started) {
    started = false;
    tree->startJob("Test job", "Test", "test: start", [&started] {
        started = true;
        while (!ks::jobCancel)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }, [] { return QString(ks::jobCancel ? "test: canceled" : "test: done"); });
}

} // namespace

class WindowTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        ks::jobBusy = false;
        ks::jobCancel = false;
    }

    void startsWithThePackTheLanguageByteChooses_data() {
        QTest::addColumn<int>("byte"); // -1: no mvcrp.dll
        QTest::addColumn<QString>("pack");
        QTest::addColumn<QString>("logTitle");
        QTest::newRow("missing file") << -1 << "KeelstoneXz.rcc" << "日志";
        QTest::newRow("byte 7") << 7 << "KeelstoneXz.rcc" << "日志";
        QTest::newRow("byte 1") << 1 << "KeelstoneXf.rcc" << "記錄";
        QTest::newRow("byte 2") << 2 << "KeelstoneXe.rcc" << "Log";
    }
    void startsWithThePackTheLanguageByteChooses() {
        QFETCH(int, byte);
        QFETCH(QString, pack);
        QFETCH(QString, logTitle);
        TempDir dir;
        QString folder = shelltest::programFolder(dir, byte < 0 ? std::nullopt : std::optional<int>(byte));
        auto app = CKeelstoneApp::start(folder, {}, noDisks());
        QVERIFY(app);
        QCOMPARE(app->packName(), pack);
        CMainFrame &frame = app->frame();
        QCOMPARE(frame.log()->windowTitle(), logTitle);
        QCOMPARE(frame.tabs()->count(), 1);
        QCOMPARE(frame.tabs()->tabText(0), QString("HardWare Device"));
        QVERIFY(frame.menuBar()->actions().size() >= 3);
        QCOMPARE(frame.statusPane(0)->styleSheet(), QString("color: rgb(0, 0, 255);"));
        QVERIFY(!frame.raidForm()->isHidden());
        QVERIFY(frame.settings()->isHidden());
        // Every string the program cites has a text in every pack.
        for (int id : {100, 101, 102, 125, 157, 158, 306, 10078, 10084, 10085, 10086})
            QVERIFY2(!app->pack().string(id).isEmpty(), qPrintable(QString::number(id)));
        for (int id = 10000; id <= 10043; ++id)
            QVERIFY2(!app->pack().string(id).isEmpty(), qPrintable(QString::number(id)));
        QCOMPARE(app->pack().treeImages().size(), std::size_t(14));
        QVERIFY(!app->pack().toolbarImage(0, false).isNull());
    }

    // The Chinese packs carry every text of the English one, translated,
    // with the same placeholders; only names, addresses and the language
    // names (each written in its own language) read the same.
    void everyPackTranslatesEveryText() {
        auto load = [](const char *name, keelstone::LanguagePack &pack) {
            return pack.load(QDir(KEELSTONE_DESK_DIR).filePath(name));
        };
        keelstone::LanguagePack english;
        QVERIFY(load("KeelstoneXe.rcc", english));
        const std::vector<int> ids = english.ids();
        const std::set<int> same{10042, 10084, 10085, 20010, 32842, 32843, 32844};
        static const QRegularExpression placeholder("%[1-9]");
        auto placeholders = [](const QString &text) {
            QStringList out;
            for (auto it = placeholder.globalMatch(text); it.hasNext();)
                out << it.next().captured();
            out.sort();
            return out;
        };
        for (const char *name : {"KeelstoneXf.rcc", "KeelstoneXz.rcc"}) {
            keelstone::LanguagePack pack;
            QVERIFY(load(name, pack));
            QCOMPARE(pack.ids(), ids);
            for (int id : ids) {
                const QString text = pack.string(id), original = english.string(id);
                const QString where = QString("%1 %2: %3").arg(name).arg(id).arg(text);
                QVERIFY2(!text.trimmed().isEmpty(), qPrintable(where));
                QCOMPARE(placeholders(text), placeholders(original));
                QVERIFY2((text == original) == bool(same.count(id)), qPrintable(where));
            }
        }
    }

    // Grouped numbers in the window follow the pack's language, whatever the
    // machine's own locale is (here German, which groups with dots).
    void numbersFollowThePackNotTheSystem_data() {
        QTest::addColumn<int>("byte");
        QTest::addColumn<QString>("locale");
        QTest::newRow("English") << 2 << "en_US";
        QTest::newRow("Traditional Chinese") << 1 << "zh_TW";
        QTest::newRow("Simplified Chinese") << 0 << "zh_CN";
    }
    void numbersFollowThePackNotTheSystem() {
        QFETCH(int, byte);
        QFETCH(QString, locale);
        struct GermanMachine {
            GermanMachine() { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
            ~GermanMachine() { QLocale::setDefault(QLocale::system()); }
        } german;
        TempDir dir;
        auto app = CKeelstoneApp::start(shelltest::programFolder(dir, byte), {}, noDisks());
        QVERIFY(app);
        QCOMPARE(app->pack().locale().name(), locale);
        CMyProgressDlg *progress = app->frame().deviceTab()->left->progress();
        progress->showCounts(1234567, 2345678, false);
        QVERIFY2(progress->details().startsWith("1,234,567 / 2,345,678"), qPrintable(progress->details()));
        COutputWnd *log = app->frame().log();
        for (int i = 0; i < 1200; ++i)
            ks::PostLog(log, "test", "warning " + std::to_string(i), ks::kLogWarning);
        QVERIFY2(log->counts()->text().contains("1,200"), qPrintable(log->counts()->text()));
    }

    void withoutItsPackStartUpEndsWithoutAWindow() {
        TempDir dir;
        QString folder = shelltest::programFolder(dir, 2, false);
        QVERIFY(!CKeelstoneApp::start(folder, {}, noDisks()));
        QVERIFY(QApplication::topLevelWidgets().isEmpty() ||
                std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                             [](QWidget *w) { return w->isVisible(); }));
    }

    void languageCommandsWriteOnlyAChangedByte() {
        TempDir dir;
        QString folder = shelltest::programFolder(dir, 7);
        auto app = CKeelstoneApp::start(folder, {}, noDisks());
        QVERIFY(app);
        Messages messages;
        app->frame().onCommand(32842); // 7 is not 0: message, then 0 written
        QCOMPARE(messages.shown.size(), 1);
        QVERIFY(messages.shown[0].endsWith(app->pack().string(10086)));
        QCOMPARE(keelstone::readLanguageByte(folder), 0);
        app->frame().onCommand(32842); // already set: nothing
        QCOMPARE(messages.shown.size(), 1);
        app->frame().onCommand(32844);
        QCOMPARE(keelstone::readLanguageByte(folder), 2);
        QCOMPARE(QFileInfo(folder + "/mvcrp.dll").size(), qint64(256));

        QFile::remove(folder + "/mvcrp.dll"); // never created by the program
        app->frame().onCommand(32843);
        QCOMPARE(messages.shown.size(), 3);
        QVERIFY(!QFile::exists(folder + "/mvcrp.dll"));
    }

    void deviceTabIsFilledFromImages() {
        TempDir dir;
        QString folder = shelltest::programFolder(dir, 2);
        QString image = shelltest::vmfsHeaderImage(dir);
        auto app = CKeelstoneApp::start(folder, {image, image}, noDisks());
        QVERIFY(app);
        CMainFrame &frame = app->frame();
        frame.show();
        QStringList log = messagesOf(*frame.log());
        QVERIFY(log.contains("This file is already opened"));

        CKeelstoneLeftTreeCtrl *tree = frame.deviceTab()->left;
        QCOMPARE(tree->topLevelItemCount(), 1);
        auto *device = tree->topLevelItem(0);
        QCOMPARE(device->text(0), image);
        QCOMPARE(device->text(1), QString("vmdk"));
        QCOMPARE(device->text(3), QString("0"));
        QCOMPARE(device->foreground(0).color(), QColor(0, 0, 60));
        QVERIFY(!device->icon(0).isNull());
        QVERIFY(device->isExpanded());
        QCOMPARE(device->childCount(), 2);
        QCOMPARE(device->child(0)->text(0), QString("Partition0"));
        QCOMPARE(device->child(1)->text(2), QString("VMFS"));
        QCOMPARE(device->child(1)->text(1), QString("datastore1"));

        // A click shows the properties of the partition, then of the device.
        CKeelstoneRightListCtrl *info = frame.deviceTab()->right;
        QCOMPARE(info->topLevelItem(1)->text(1), QString("Linux系统"));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(device->child(1)).center());
        QCOMPARE(info->topLevelItemCount(), 13);
        QCOMPARE(info->topLevelItem(4)->text(1), QString("VMFS"));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(device).center());
        QCOMPARE(info->topLevelItemCount(), 7);
        QCOMPARE(info->topLevelItem(0)->text(1), QString("Image file"));
        QCOMPARE(info->topLevelItem(6)->text(1), QString("24.0 MB (49152 sectors)"));

        // The context menu greys what an image's item cannot do.
        QMenu *menu = tree->contextMenuAt(tree->visualItemRect(device).center());
        QVERIFY(menu);
        QVERIFY(keelstone::findCommand(menu, 32778)->isEnabled());
        QVERIFY(!keelstone::findCommand(menu, 32776)->isEnabled());
        menu->close();

        // Removing the image empties the tree and the device list.
        tree->selectItem(device);
        tree->onCommand(32778);
        QCOMPARE(tree->topLevelItemCount(), 0);
        QVERIFY(frame.deviceList.empty());
    }

    void deviceTreeSortsByItsHeadersAndGoesBack() {
        TempDir dir;
        QString folder = shelltest::programFolder(dir, 2);
        // Opened in this order; by name, by size text and by size the
        // orders all differ. A blank disk shows as one partition.
        const QString disk10 = shelltest::vmfsHeaderImage(dir, "disk10.img"); // 24 MiB, two partitions
        auto blank = [&dir](const char *name, std::uintmax_t size) {
            const std::filesystem::path path = dir / name;
            std::ofstream(path).close();
            std::filesystem::resize_file(path, size);
            return QString::fromStdString(path.string());
        };
        const QString disk2 = blank("disk2.img", 200u << 20), disk9 = blank("disk9.img", 3u << 20);
        auto app = CKeelstoneApp::start(folder, {disk10, disk2, disk9}, noDisks());
        QVERIFY(app);
        CMainFrame &frame = app->frame();
        frame.show();
        CKeelstoneLeftTreeCtrl *tree = frame.deviceTab()->left;
        auto shown = [tree] {
            QStringList out;
            for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                QTreeWidgetItem *device = tree->topLevelItem(i);
                QString line = QFileInfo(device->text(0)).fileName();
                for (int c = 0; c < device->childCount(); ++c)
                    line += (c ? "," : ":") + device->child(c)->text(0);
                out << line;
            }
            return out;
        };
        auto coreOrder = [&frame] {
            QStringList out;
            for (const ks::Device &device : frame.deviceList)
                out << QFileInfo(QString::fromStdString(device.displayName)).fileName();
            return out;
        };
        const QStringList opened{"disk10.img:Partition0,Partition1", "disk2.img:Partition0", "disk9.img:Partition0"};
        QCOMPARE(shown(), opened);
        tree->selectItem(tree->topLevelItem(1));

        struct Step {
            int column; // -1: the header menu's default-order item
            QStringList order;
        };
        const Step steps[] = {
            // Size: by bytes (3 MiB, 24 MiB, 200 MiB), not by "0.2 GB" text;
            // partitions under their disk, by size too.
            {4, {"disk9.img:Partition0", "disk10.img:Partition0,Partition1", "disk2.img:Partition0"}},
            {4, {"disk2.img:Partition0", "disk10.img:Partition1,Partition0", "disk9.img:Partition0"}},
            {4, opened}, // third click
            // Names as shown, digits by value.
            {0, {"disk2.img:Partition0", "disk9.img:Partition0", "disk10.img:Partition0,Partition1"}},
            {0, {"disk10.img:Partition1,Partition0", "disk9.img:Partition0", "disk2.img:Partition0"}},
            {-1, opened},
            // Start: every disk starts at 0, so they keep the default order;
            // the partitions by their start.
            {3, opened},
            {3, {"disk10.img:Partition1,Partition0", "disk2.img:Partition0", "disk9.img:Partition0"}},
        };
        for (const Step &step : steps) {
            if (step.column >= 0) {
                shelltest::clickHeader(tree, step.column);
            } else {
                QMenu *menu = tree->headerMenuAt({});
                QVERIFY(menu);
                QCOMPARE(menu->actions().size(), 1);
                QCOMPARE(menu->actions()[0]->text(), app->pack().string(20310));
                QVERIFY(menu->actions()[0]->isEnabled());
                menu->actions()[0]->trigger();
                menu->close();
            }
            QCOMPARE(shown(), step.order);
            QCOMPARE(tree->header()->isSortIndicatorShown(), step.order != opened || step.column == 3);
            // The selection stays on its disk.
            QCOMPARE(QFileInfo(tree->selectedItem()->text(0)).fileName(), QString("disk2.img"));
        }

        // A chosen order is kept when the tree is rebuilt and a RAID is
        // added; the default order is the core's device order.
        shelltest::clickHeader(tree, 0);
        QCOMPARE(shown(), (QStringList{"disk2.img:Partition0", "disk9.img:Partition0", "disk10.img:Partition0,Partition1"}));
        const QString disk1 = blank("disk1.img", 1u << 20);
        frame.openImages({disk1});
        QCOMPARE(shown(), (QStringList{"disk1.img:Partition0", "disk2.img:Partition0", "disk9.img:Partition0", "disk10.img:Partition0,Partition1"}));
        shelltest::clickHeader(tree, 4);
        frame.onCommand(32823);
        const QString raid = shown().first(); // 0 bytes
        QVERIFY2(raid.startsWith("Virtual Raid"), qPrintable(raid));
        QCOMPARE(tree->selectedItem()->text(0), raid);
        shelltest::clickHeader(tree, 4);
        shelltest::clickHeader(tree, 4);
        QCOMPARE(tree->sortColumn(), -1);
        QStringList names;
        for (const QString &line : shown())
            names << line.section(':', 0, 0);
        QCOMPARE(names, coreOrder());
        QCOMPARE(names.last(), raid);
        QMenu *menu = tree->headerMenuAt({});
        QVERIFY(!menu->actions()[0]->isEnabled()); // already in that order
        menu->close();
    }

    void doubleClickOpensOneVolumeTab() {
        OnHeaderImage program;
        QVERIFY(program.app);
        CMainFrame &frame = program.app->frame();
        frame.show();
        CKeelstoneLeftTreeCtrl *tree = frame.deviceTab()->left;
        auto *vmfs = tree->topLevelItem(0)->child(1);
        Messages messages;

        // Not VMFS, and nothing the guest reader knows: the tab opened for it
        // goes again once the worker has looked, and the log says why.
        doubleClick(tree, tree->topLevelItem(0)->child(0));
        QVERIFY(QTest::qWaitFor([&] { return !ks::jobBusy && frame.tabs()->count() == 1; }, 60000));
        QVERIFY(frame.openVolumes.empty());
        QVERIFY(messagesOf(*frame.log()).filter(QRegularExpression("^Analyse: .*Partition0 failed: ")).size() == 1);

        frame.resize(1100, 700);
        QTest::qWait(50);
        const QSize before = frame.size();
        doubleClick(tree, vmfs);
        QCOMPARE(frame.tabs()->count(), 2);
        QTest::qWait(100);
        QCOMPARE(frame.size(), before); // the window does not grow
        QCOMPARE(frame.tabs()->tabText(1), QString("disk.img - Partition1")); // device and partition
        QCOMPARE(frame.openVolumes.size(), std::size_t(1));
        QVERIFY(waitForIdle());
        QVERIFY(frame.tab(1)->left->rootItem());
        QCOMPARE(frame.tab(1)->left->rootItem()->text(0), QString("Partition1"));
        // The volume tab shows the filter panel.
        QCOMPARE(frame.activeTab, 1);
        QVERIFY(!frame.settings()->isHidden());
        QVERIFY(frame.raidForm()->isHidden());
        QCOMPARE(frame.propertiesPane()->windowTitle(), QString("Filter"));

        QStringList log = messagesOf(*frame.log());
        QString pair = program.image + ": Partition1";
        int start = int(log.indexOf("Analyse: " + pair + ",please wait..."));
        int mount = int(log.indexOf("Mount: " + pair + " files,please wait..."));
        int end = int(log.indexOf(pair + " Analyse and Mount completed"));
        QVERIFY(start >= 0 && start < mount && mount < end);

        frame.tabs()->setCurrentIndex(0);
        QVERIFY(frame.settings()->isHidden());
        doubleClick(tree, vmfs);
        QCOMPARE(frame.tabs()->count(), 2);
        QCOMPARE(messages.shown, QStringList{"|" + program.app->pack().string(10078)});

        frame.closeVolumeTab(1);
        QCOMPARE(frame.tabs()->count(), 1);
        QVERIFY(frame.openVolumes.empty());
    }

    void busyRuleWhileAJobRuns() {
        OnHeaderImage program;
        QVERIFY(program.app);
        CMainFrame &frame = program.app->frame();
        CKeelstoneLeftTreeCtrl *tree = frame.deviceTab()->left;
        std::atomic<bool> release{false};
        tree->startJob("Test job", "Test", "test: start", [&release] {
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }, [] { return QString(ks::jobCancel ? "test: canceled" : "test: done"); });
        QVERIFY(ks::jobBusy);
        QVERIFY(tree->progress()->isVisible());
        QCOMPARE(tree->progress()->message(), QString("Test job,please wait..."));

        Messages messages;
        std::size_t before = frame.log()->rows().size();
        tree->selectItem(tree->topLevelItem(0));
        tree->onCommand(32778); // remove
        tree->onCommand(32891); // rebuild
        frame.onCommand(32867);
        // Opening images and a new virtual RAID change the device list too.
        keelstone::fileHook = [](const keelstone::FileRequest &) { return QString("/nonexistent.img"); };
        frame.onCommand(32824);
        keelstone::fileHook = nullptr;
        frame.onCommand(32823);
        doubleClick(tree, tree->topLevelItem(0)->child(1));
        QCOMPARE(frame.deviceList.size(), std::size_t(1));
        QCOMPARE(tree->topLevelItemCount(), 1);
        QCOMPARE(frame.tabs()->count(), 1);
        QCOMPARE(messages.shown.size(), 1);
        // The worker's own start line may arrive in between.
        std::vector<ks::LogRow> rows(frame.log()->rows().begin() + std::ptrdiff_t(before), frame.log()->rows().end());
        std::erase_if(rows, [](const ks::LogRow &row) { return row.message == "test: start"; });
        QCOMPARE(rows.size(), std::size_t(5));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            QCOMPARE(QString::fromStdString(rows[i].message), QString(ks::kBusyWarning));
            QCOMPARE(QString::fromStdString(rows[i].source), QString("warning"));
        }

        QTRY_VERIFY_WITH_TIMEOUT(messagesOf(*frame.log()).contains("test: start"), 60000); // the worker has cleared jobCancel
        tree->progress()->findChild<QPushButton *>("stopButton")->click();
        QVERIFY(ks::jobCancel);
        release = true;
        QVERIFY(waitForIdle());
        QTRY_VERIFY_WITH_TIMEOUT(!tree->progress()->isVisible(), 60000);
        QCOMPARE(QString::fromStdString(frame.log()->rows().back().message), QString("test: canceled"));
    }

    void acceleratorsFollowTheActiveTab() {
        OnHeaderImage program;
        QVERIFY(program.app);
        CMainFrame &frame = program.app->frame();
        frame.show();
        frame.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&frame, 60000));
        // Every key of the menu file is bound; the menus show them.
        for (int command : {32824, 32787, 32815})
            QVERIFY2(frame.keyAction(command), qPrintable(QString::number(command)));
        QCOMPARE(frame.keyAction(32824)->shortcut(), QKeySequence("Ctrl+O"));
        QCOMPARE(frame.keyAction(32787)->shortcut(), QKeySequence(Qt::Key_Escape));
        QCOMPARE(frame.keyAction(32815)->shortcut(), QKeySequence(Qt::Key_F1));
        QAction *open = nullptr;
        for (QAction *top : frame.menuBar()->actions())
            if (top->menu() && !open)
                open = keelstone::findCommand(top->menu(), 32824);
        QVERIFY(open);
        QVERIFY2(open->text().endsWith("\t" + QKeySequence("Ctrl+O").toString(QKeySequence::NativeText)),
                 qPrintable(open->text()));
        // Device tab: F1 is 32815; the volume menu's help is 32805.
        QVERIFY(frame.keyAction(32815)->isEnabled());
        QVERIFY(!frame.keyAction(32805)->isEnabled());

        // Ctrl+O asks for images; Esc stops a running job.
        int asked = 0;
        keelstone::fileHook = [&asked](const keelstone::FileRequest &) {
            ++asked;
            return QString();
        };
        QTest::keyClick(frame.deviceTab()->left, Qt::Key_O, Qt::ControlModifier);
        keelstone::fileHook = nullptr;
        QCOMPARE(asked, 1);
        CKeelstoneLeftTreeCtrl *tree = frame.deviceTab()->left;
        std::atomic<bool> started{false};
        startJobUntilCancelled(tree, started);
        QTRY_VERIFY_WITH_TIMEOUT(started.load(), 60000);
        frame.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&frame, 60000));
        QTest::keyClick(frame.deviceTab()->left, Qt::Key_Escape);
        QVERIFY(waitForIdle());
        QCOMPARE(QString::fromStdString(frame.log()->rows().back().message), QString("test: canceled"));

        // Escape in the progress window stops the job too, and leaves the
        // window to the job.
        startJobUntilCancelled(tree, started);
        QTRY_VERIFY_WITH_TIMEOUT(started.load(), 60000);
        QTest::keyClick(tree->progress(), Qt::Key_Escape);
        QVERIFY(waitForIdle());
        QCOMPARE(QString::fromStdString(frame.log()->rows().back().message), QString("test: canceled"));
    }

    void startUpLinesKeepTheirTime() {
        TempDir dir;
        QString folder = shelltest::programFolder(dir, 2);
        QStringList times;
        auto app = CKeelstoneApp::start(folder, {}, [&times](ks::DeviceList &, ks::LogSink *sink) {
            auto now = [] {
                return QString::fromStdString(
                    ks::FormatLocalTime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
            };
            times << now();
            ks::PostLog(sink, "disks", "enumerated", ks::kLogInfo);
            times << now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        });
        QVERIFY(app);
        const ks::LogRow &row = app->frame().log()->rows().front();
        QCOMPARE(QString::fromStdString(row.message), QString("enumerated"));
        QVERIFY2(times.contains(QString::fromStdString(row.time)), qPrintable(QString::fromStdString(row.time)));
        QCOMPARE(app->frame().log()->list()->topLevelItem(0)->text(1), QString::fromStdString(row.time));
    }

    void settingsPanelHasItsUnreadTickBox() {
        TempDir dir;
        auto app = CKeelstoneApp::start(shelltest::programFolder(dir, 2), {}, noDisks());
        QVERIFY(app);
        QCheckBox *box = app->frame().settings()->box330;
        QVERIFY(box);
        QVERIFY(box->isChecked());
        QCOMPARE(box->text(), app->pack().string(20022));
        // Not read: clearing it changes nothing in the filter record.
        ks::FilterSettings before = app->frame().settings()->read({});
        box->setChecked(false);
        ks::FilterSettings after = app->frame().settings()->read({});
        QCOMPARE(after.categoryFlags, before.categoryFlags);
    }

    void logLinesColoursClearAndSave() {
        TempDir dir;
        QString folder = shelltest::programFolder(dir, 2);
        auto app = CKeelstoneApp::start(folder, {}, noDisks());
        QVERIFY(app);
        COutputWnd *log = app->frame().log();
        log->clearLog();
        QString empty = QString::fromStdString((dir / "empty.log").string());
        QVERIFY(log->saveLog(empty));
        QCOMPARE(QFileInfo(empty).size(), qint64(2));

        std::thread worker([log] {
            for (int level : {0, 1, 2, 3, 9})
                ks::PostLog(log, level == 3 ? "error" : "job", "line " + std::to_string(level), std::uint8_t(level));
        });
        QTRY_COMPARE_WITH_TIMEOUT(log->list()->topLevelItemCount(), 5, 60000);
        worker.join();
        QColor expected[] = {QColor(0, 0, 0), QColor(0, 255, 0), QColor(200, 65, 20), QColor(255, 0, 0)};
        for (int i = 0; i < 4; ++i)
            for (int c = 0; c < 3; ++c)
                QCOMPARE(log->list()->topLevelItem(i)->foreground(c).color(), expected[i]);
        QCOMPARE(log->list()->topLevelItem(4)->foreground(0).style(), Qt::NoBrush);
        QCOMPARE(log->list()->topLevelItem(4)->text(2), QString("line 9"));
        QVERIFY(QDateTime::fromString(log->list()->topLevelItem(0)->text(1), "yyyy-MM-dd HH:mm:ss").isValid());

        log->clearLog();
        ks::PostLog(log, "error", "bad", 3);
        ks::PostLog(log, "Scan", "fine", 0);
        QCOMPARE(log->list()->topLevelItemCount(), 2);
        QCOMPARE(log->list()->topLevelItem(0)->foreground(0).color(), QColor(255, 0, 0));
        QString path = QString::fromStdString((dir / "two.log").string());
        QVERIFY(log->saveLog(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        QString expectedText = QString("error\t%1\tbad\r\nScan\t%2\tfine\r\n")
                                   .arg(log->list()->topLevelItem(0)->text(1), log->list()->topLevelItem(1)->text(1));
        QByteArray expectedBytes("\xFF\xFE", 2);
        for (QChar ch : expectedText) {
            expectedBytes.append(char(ch.unicode() & 0xFF));
            expectedBytes.append(char(ch.unicode() >> 8));
        }
        QCOMPARE(bytes, expectedBytes);

        // The context menu needs a selected line.
        log->list()->clearSelection();
        QVERIFY(!log->contextMenuAt(QPoint(5, 5)));
        log->list()->topLevelItem(0)->setSelected(true);
        QMenu *menu = log->contextMenuAt(QPoint(5, 5));
        QVERIFY(menu);
        keelstone::findCommand(menu, 32844)->trigger();
        QCOMPARE(log->list()->topLevelItemCount(), 0);
    }

    void newVirtualRaidsAreNumberedByTheirPlace() {
        TempDir dir;
        QString folder = shelltest::programFolder(dir, 2);
        auto app = CKeelstoneApp::start(folder, {}, [](ks::DeviceList &list, ks::LogSink *) {
            list.resize(2);
            list.front().displayName = "disk0";
            list.back().displayName = "disk1";
        });
        QVERIFY(app);
        CMainFrame &frame = app->frame();
        frame.onCommand(32823);
        frame.onCommand(32823);
        CKeelstoneLeftTreeCtrl *tree = frame.deviceTab()->left;
        QCOMPARE(tree->topLevelItemCount(), 4);
        QCOMPARE(tree->topLevelItem(2)->text(0), QString("Virtual Raid 2"));
        QCOMPARE(tree->topLevelItem(3)->text(0), QString("Virtual Raid 3"));
        QCOMPARE(tree->topLevelItem(3)->foreground(0).color(), QColor(0, 0, 150));
        QCOMPARE(tree->selectedItem(), tree->topLevelItem(3));
    }

    void treeListKeepsHiddenTextsTicksAndOrder() {
        CKeelstoneCtrlCtrl tree;
        tree.setTickBoxes(true, true);
        for (const char *title : {"name", "find", "label"})
            tree.insertColumn(title);
        tree.setColumnWidthPx(1, 0);
        auto *root = tree.insertItem("root");
        for (const char *name : {"delta", "alpha", "charlie"})
            tree.insertItem(name, root, CKeelstoneCtrlCtrl::kSorted);
        tree.insertItem("bravo", root, CKeelstoneCtrlCtrl::kAppend);
        QStringList order;
        for (auto *child = tree.childItem(root); child; child = tree.nextSiblingItem(child))
            order << child->text(0);
        QCOMPARE(order, (QStringList{"alpha", "charlie", "delta", "bravo"}));

        tree.setItemText(root->child(0), 1, "42");
        QVERIFY(tree.isColumnHidden(1));
        QCOMPARE(tree.itemText(root->child(0), 1), QString("42"));

        tree.setCheck(root->child(1), 1);
        QCOMPARE(tree.check(root), 2);
        tree.setCheck(root, 1);
        QCOMPARE(tree.check(root->child(3)), 1);
        QCOMPARE(tree.check(tree.insertItem("echo", root)), 1); // new child of a ticked parent
    }

    void filterPanelReadsItsControls() {
        TempDir dir;
        QString folder = shelltest::programFolder(dir, 2);
        auto app = CKeelstoneApp::start(folder, {}, noDisks());
        QVERIFY(app);
        CSettingDlg *panel = app->frame().settings();
        QVERIFY(!panel->minSize->isEnabled());
        ks::FilterSettings s = panel->read({});
        QCOMPARE(s.maxSize, std::numeric_limits<std::uint64_t>::max());
        panel->sizeOn->setChecked(true);
        QVERIFY(panel->minSize->isEnabled());
        panel->minSize->setText("2");
        panel->minUnit->setCurrentIndex(3);
        panel->maxSize->setText("x");
        panel->files->setChecked(false);
        panel->nameMode->setCurrentIndex(1);
        QVERIFY(panel->pattern->isEnabled());
        panel->pattern->setText("VMDK");
        s = panel->read({});
        QCOMPARE(s.minSize, std::uint64_t(2147483648));
        QCOMPARE(s.maxSize, std::uint64_t(0));
        QCOMPARE(int(s.categoryFlags & ks::kFilterFiles), 0);
        QCOMPARE(int(s.categoryFlags & ks::kFilterKept), int(ks::kFilterKept));
        QCOMPARE(QString::fromStdString(s.namePattern), QString("VMDK"));
    }

    void aboutLinksRefuseLongTexts() {
        CMyStaticLink link;
        QVERIFY(link.setLink("https://keelstone.example/", ""));
        QCOMPARE(link.target(), QString("https://keelstone.example/"));
        QVERIFY(!link.setLink(QString(32, 'x'), "t"));
        QCOMPARE(link.text(), QString("https://keelstone.example/"));
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
