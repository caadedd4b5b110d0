#include "steps.h"

#include "jobs/job_flags.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/messages.h"
#include "shell/outputwnd.h"
#include "shell/volumeview.h"
#include "vmfs_builder.h"

#include <QSettings>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QDirIterator>
#include <QRegularExpression>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>

using ks::test::TempDir;
using shelltest::child;
using shelltest::click;
using shelltest::clickHeader;
using shelltest::waitForIdle;
namespace build = ks::build;

class VolumeTest : public QObject {
    Q_OBJECT

    TempDir dir_;
    QString image_;
    std::unique_ptr<CKeelstoneApp> app_;
    QStringList shown_;
    std::uint64_t looseBlock_ = 0;

    CKeelstoneLeftTreeCtrl *volumeTree() { return app_->frame().tab(1)->left; }
    CKeelstoneRightListCtrl *fileList() { return app_->frame().tab(1)->right; }

    QStringList listed() {
        QStringList names;
        for (int i = 0; i < fileList()->topLevelItemCount(); ++i)
            names << fileList()->topLevelItem(i)->text(0);
        return names;
    }

private slots:
    void initTestCase() {
        build::VolumeSpec spec;
        spec.container = build::Container::Mbr;
        // Two neighbouring free sub-blocks with data left in them: one run.
        spec.bitmaps = true;
        for (std::uint64_t index : {10, 11}) {
            build::DeletedItem left;
            left.metafile = 1;
            left.index = index;
            left.seed = std::uint32_t(index);
            spec.deleted.push_back(left);
        }
        // A free file block with data in it, for the free-space extraction.
        spec.looseBlockSeeds = {71};
        spec.root = {
            build::directory("vms", {build::file("web.vmx", 1024, 1), build::file("web-flat.vmdk", 2048, 2),
                                     build::directory("empty", {})}),
            build::file("notes.txt", 100, 3),
        };
        std::string path = (dir_ / "datastore.img").string();
        looseBlock_ = build::writeVolume(path, spec).looseBlocks.at(0);
        image_ = QString::fromStdString(path);
        QString folder = shelltest::programFolder(dir_, 2);
        app_ = CKeelstoneApp::start(folder, {image_}, [](ks::DeviceList &, ks::LogSink *) {});
        QVERIFY(app_);
        app_->frame().show();
        keelstone::messageHook = [this](const QString &caption, const QString &text) { shown_ << caption + "|" + text; };

        CKeelstoneLeftTreeCtrl *devices = app_->frame().deviceTab()->left;
        CKeelstoneCtrlCtrl::Item *vmfs = nullptr;
        for (int i = 0; i < devices->topLevelItem(0)->childCount(); ++i)
            if (devices->topLevelItem(0)->child(i)->text(2) == "VMFS")
                vmfs = devices->topLevelItem(0)->child(i);
        QVERIFY(vmfs);
        click(devices, vmfs);
        devices->handleDoubleClick(vmfs);
        QCOMPARE(app_->frame().tabs()->count(), 2);
        QVERIFY(waitForIdle());
    }

    void cleanupTestCase() {
        keelstone::messageHook = nullptr;
        app_.reset();
    }

    void init() { shown_.clear(); }

    void treeGrowsOneLevelPerClick() {
        CKeelstoneCtrlCtrl::Item *root = volumeTree()->rootItem();
        QVERIFY(root);
        CKeelstoneCtrlCtrl::Item *rootDir = child(root, "Root");
        QVERIFY2(rootDir, qPrintable(volumeTree()->childItem(root) ? volumeTree()->childItem(root)->text(0) : "none"));
        QVERIFY(child(root, "Metafiles"));
        CKeelstoneCtrlCtrl::Item *vms = child(rootDir, "vms");
        QVERIFY(vms);
        QCOMPARE(vms->childCount(), 0); // not clicked yet
        click(volumeTree(), vms);
        QCOMPARE(vms->childCount(), 1);
        QCOMPARE(vms->text(2), QString("1"));
        click(volumeTree(), vms);
        QCOMPARE(vms->childCount(), 1); // not inserted twice

        // Folders sorted first, files appended; hidden reference and kind columns.
        QCOMPARE(listed(), (QStringList{"empty", "web.vmx", "web-flat.vmdk"}));
        QCOMPARE(fileList()->topLevelItem(0)->text(6), QString("0"));
        QCOMPARE(fileList()->topLevelItem(1)->text(6), QString("1"));
        QCOMPARE(fileList()->topLevelItem(1)->text(1), QString("1,024")); // digit grouping
        QVERIFY(fileList()->isColumnHidden(5));
        QVERIFY(!fileList()->topLevelItem(5 - 3)->icon(0).isNull());
    }

    void browsingSortingAndTicksByKeyboard() {
        CKeelstoneCtrlCtrl::Item *rootDir = child(volumeTree()->rootItem(), "Root");
        click(volumeTree(), rootDir);
        QCOMPARE(listed(), (QStringList{"vms", "notes.txt"}));
        // Enter on a folder row opens it; Backspace goes back up.
        fileList()->setFocus();
        fileList()->setCurrentItem(fileList()->topLevelItem(0));
        QTest::keyClick(fileList(), Qt::Key_Return);
        QCOMPARE(volumeTree()->selectedItem()->text(0), QString("vms"));
        QCOMPARE(listed(), (QStringList{"empty", "web.vmx", "web-flat.vmdk"}));
        QTest::keyClick(fileList(), Qt::Key_Backspace);
        QCOMPARE(volumeTree()->selectedItem(), rootDir);
        QCOMPARE(listed(), (QStringList{"vms", "notes.txt"}));
        // The list follows the tree's current item moved by the keyboard.
        volumeTree()->setFocus();
        volumeTree()->expandItem(rootDir);
        QTest::keyClick(volumeTree(), Qt::Key_Down);
        QCOMPARE(volumeTree()->selectedItem()->text(0), QString("vms"));
        QCOMPARE(listed(), (QStringList{"empty", "web.vmx", "web-flat.vmdk"}));

        // Sizes sort as numbers, folders first either way; the order is kept
        // when the list is filled again.
        clickHeader(fileList(), 1);
        QCOMPARE(listed(), (QStringList{"empty", "web.vmx", "web-flat.vmdk"}));
        clickHeader(fileList(), 1);
        QCOMPARE(listed(), (QStringList{"empty", "web-flat.vmdk", "web.vmx"}));
        click(volumeTree(), rootDir);
        click(volumeTree(), child(rootDir, "vms"));
        QCOMPARE(listed(), (QStringList{"empty", "web-flat.vmdk", "web.vmx"}));
        clickHeader(fileList(), 0);
        QCOMPARE(listed(), (QStringList{"empty", "web-flat.vmdk", "web.vmx"}));
        // Descending, then the volume's order again on the third click.
        clickHeader(fileList(), 0);
        QCOMPARE(listed(), (QStringList{"empty", "web.vmx", "web-flat.vmdk"}));
        clickHeader(fileList(), 0);
        QCOMPARE(listed(), (QStringList{"empty", "web.vmx", "web-flat.vmdk"}));
        QCOMPARE(fileList()->sortColumn(), -1);

        // Ticks: a folder row and its tree item agree both ways.
        CKeelstoneCtrlCtrl::Item *vms = child(rootDir, "vms");
        VolumeView *view = volumeTree()->volumeView();
        view->onCommand(32802);
        click(volumeTree(), rootDir);
        fileList()->setCheck(fileList()->topLevelItem(0), 1); // the vms row
        QCOMPARE(volumeTree()->check(vms), 1);
        volumeTree()->setCheck(vms, 0);
        QCOMPARE(fileList()->check(fileList()->topLevelItem(0)), 0);
        volumeTree()->setCheck(rootDir, 1);
        QCOMPARE(fileList()->check(fileList()->topLevelItem(1)), 1);
        view->onCommand(32802);
        // Back to the order of the volume for the tests that follow.
        fileList()->resetSort();
    }

    void statisticsOfSelectionAndTicks() {
        CKeelstoneCtrlCtrl::Item *vms = child(child(volumeTree()->rootItem(), "Root"), "vms");
        click(volumeTree(), vms);
        VolumeView *view = volumeTree()->volumeView();
        view->onCommand(32783);
        QCOMPARE(shown_.value(0), QString("statistical results|size: 3.0 KB  Folders: 2  Files: 2"));

        view->onCommand(32802);
        view->onListCommand(32786);
        QCOMPARE(shown_.value(1), QString("statistical results|size: 0.0 KB  Folders: 0  files: 0"));
        fileList()->setCheck(fileList()->topLevelItem(2), 1);
        view->onListCommand(32786);
        QCOMPARE(shown_.value(2), QString("statistical results|size: 2.0 KB  Folders: 0  files: 1"));

        // vms is Root's only subfolder item, so ticking it ticks Root, which
        // then counts whole (notes.txt included).
        volumeTree()->setCheck(vms, 1);
        QCOMPARE(volumeTree()->check(child(volumeTree()->rootItem(), "Root")), 1);
        view->onCommand(32784);
        QCOMPARE(shown_.value(3), QString("statistical results|size: 3.1 KB  Folders: 3  Files: 3"));
        // Ticking the empty folder inside leaves vms partly ticked: only it counts.
        view->onCommand(32802);
        volumeTree()->insertItem("sibling", vms); // keeps vms partly ticked
        volumeTree()->setCheck(child(vms, "empty"), 1);
        QCOMPARE(volumeTree()->check(vms), 2);
        view->onCommand(32784);
        QCOMPARE(shown_.value(4), QString("statistical results|size: 0.0 KB  Folders: 1  Files: 0"));
        delete child(vms, "sibling");
        view->onCommand(32802);
    }

    void copyOutThroughTheCommands() {
        CKeelstoneCtrlCtrl::Item *vms = child(child(volumeTree()->rootItem(), "Root"), "vms");
        click(volumeTree(), vms);
        VolumeView *view = volumeTree()->volumeView();
        QString answer;
        int asked = 0;
        keelstone::fileHook = [&](const keelstone::FileRequest &request) {
            ++asked;
            return request.kind == keelstone::FileRequest::Folder ? answer : QString();
        };
        auto target = [this](const char *name) {
            QString path = QString::fromStdString((dir_ / name).string());
            QDir().mkpath(path);
            return path;
        };
        // The bytes of a copied file against the builder's pattern.
        auto sameAsBuilt = [](const QString &path, std::uint64_t size, std::uint32_t seed) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            QByteArray bytes = file.readAll();
            if (std::uint64_t(bytes.size()) != size)
                return false;
            for (std::uint64_t i = 0; i < size; ++i)
                if (std::uint8_t(bytes[qsizetype(i)]) != build::patternByte(i, seed))
                    return false;
            return true;
        };
        auto log = [this] {
            QStringList lines;
            for (const ks::LogRow &row : app_->frame().log()->rows())
                lines << QString::fromStdString(row.message);
            return lines;
        };

        // Ticked rows of the list (32854); the row that is not ticked stays behind.
        view->onCommand(32802);
        answer = target("ticked");
        fileList()->setCheck(fileList()->topLevelItem(2), 1);
        view->onListCommand(32854);
        QVERIFY(waitForIdle());
        QVERIFY(sameAsBuilt(answer + "/web-flat.vmdk", 2048, 2));
        QVERIFY(!QFile::exists(answer + "/web.vmx"));
        QCOMPARE(log().back(), "Copy to " + answer + " completed");

        // With the chooser's tick box set, every file is hashed and listed.
        answer = target("hashed");
        keelstone::fileHook = [&](const keelstone::FileRequest &request) {
            if (request.checked)
                *request.checked = true;
            return answer;
        };
        fileList()->setCheck(fileList()->topLevelItem(2), 1);
        view->onListCommand(32854);
        QVERIFY(waitForIdle());
        QFile sums(answer + "/SHA256SUMS");
        QVERIFY(sums.open(QIODevice::ReadOnly));
        QVERIFY(sums.readAll().endsWith("  web-flat.vmdk\n"));
        QVERIFY(QFile::exists(answer + "/MD5SUMS"));
        QVERIFY(QFile::exists(answer + "/copy-report.json"));
        QSettings().remove("copyOut/hash");
        keelstone::fileHook = [&](const keelstone::FileRequest &request) {
            ++asked;
            return request.kind == keelstone::FileRequest::Folder ? answer : QString();
        };

        // Selected rows of the list (32852).
        answer = target("selected");
        fileList()->clearSelection();
        fileList()->selectItem(fileList()->topLevelItem(1));
        view->onListCommand(32852);
        QVERIFY(waitForIdle());
        QVERIFY(sameAsBuilt(answer + "/web.vmx", 1024, 1));

        // The folder selected in the tree (32797), with what is below it.
        answer = target("folder");
        volumeTree()->selectItem(vms);
        view->onCommand(32797);
        QVERIFY(waitForIdle());
        QVERIFY(sameAsBuilt(answer + "/vms/web.vmx", 1024, 1));
        QVERIFY(sameAsBuilt(answer + "/vms/web-flat.vmdk", 2048, 2));
        QVERIFY(QFileInfo(answer + "/vms/empty").isDir());

        // A cancelled chooser starts nothing; nothing ticked is a warning.
        answer.clear();
        int lines = int(log().size());
        view->onListCommand(32854);
        QVERIFY(!ks::jobBusy);
        QCOMPARE(int(log().size()), lines);
        view->onCommand(32802);
        int before = asked;
        view->onListCommand(32854);
        QCOMPARE(asked, before);
        QCOMPARE(log().back(), QString("Nothing is selected or ticked to copy"));
        keelstone::fileHook = nullptr;
    }

    void saveCommandsAfterTickAll() {
        CKeelstoneCtrlCtrl::Item *vms = child(child(volumeTree()->rootItem(), "Root"), "vms");
        click(volumeTree(), vms);
        VolumeView *view = volumeTree()->volumeView();
        QString answer;
        keelstone::fileHook = [&answer](const keelstone::FileRequest &) { return answer; };
        // The files under a folder, as "path:size" sorted.
        auto tree = [](const QString &folder) {
            QStringList out;
            QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QString path = it.next();
                QFileInfo info(path);
                out << path.mid(folder.size() + 1) + (info.isDir() ? "/" : ":" + QString::number(info.size()));
            }
            out.sort();
            return out;
        };
        struct Case {
            const char *name;
            int command;
            bool list;
            QStringList expected;
        };
        const QStringList rootFiles{"Root/", "Root/notes.txt:100", "Root/vms/", "Root/vms/empty/", "Root/vms/web-flat.vmdk:2048",
                                    "Root/vms/web.vmx:1024"};
        const Case cases[] = {
            {"selected-folder", 32797, false, {"vms/", "vms/empty/", "vms/web-flat.vmdk:2048", "vms/web.vmx:1024"}},
            {"ticked-tree", 32799, false, rootFiles},
            {"selected-rows", 32852, true, {"web.vmx:1024"}},
            {"ticked-rows", 32854, true, {"empty/", "web-flat.vmdk:2048", "web.vmx:1024"}},
        };
        for (const Case &c : cases) {
            view->onCommand(32801);
            volumeTree()->selectItem(vms);
            fileList()->clearSelection();
            fileList()->selectItem(fileList()->topLevelItem(1));
            answer = QString::fromStdString((dir_ / c.name).string());
            QDir().mkpath(answer);
            if (c.list)
                view->onListCommand(c.command);
            else
                view->onCommand(c.command);
            QVERIFY(waitForIdle());
            QStringList got = tree(answer);
            if (c.command == 32799) // every container is copied; Root is checked here
                got = got.filter(QRegularExpression("^Root/"));
            QVERIFY2(got == c.expected, qPrintable(QString(c.name) + ": " + got.join(", ")));
        }
        view->onCommand(32802);
        keelstone::fileHook = nullptr;
    }

    void filterKeepsMatchingNames() {
        CSettingDlg *panel = app_->frame().settings();
        panel->nameMode->setCurrentIndex(1);
        panel->pattern->setText("VMX");
        app_->frame().applyFilter();
        QVERIFY(waitForIdle());
        CKeelstoneCtrlCtrl::Item *vms = child(child(volumeTree()->rootItem(), "Root"), "vms");
        QVERIFY(vms);
        click(volumeTree(), vms);
        QCOMPARE(listed(), QStringList{"web.vmx"});
        QStringList log;
        for (const ks::LogRow &row : app_->frame().log()->rows())
            log << QString::fromStdString(row.message);
        QVERIFY(log.contains(QString("filter: %1: Partition0 files completed").arg(image_)) ||
                log.filter("files completed").size() == 1);

        panel->nameMode->setCurrentIndex(0);
        app_->frame().applyFilter();
        QVERIFY(waitForIdle());
    }

    void deletedFileScanListsFoundFiles() {
        VolumeView *view = volumeTree()->volumeView();
        view->onCommand(32838);
        QCOMPARE(volumeTree()->progress()->windowTitle(), QString("Scan delete file"));
        QVERIFY(waitForIdle());
        CKeelstoneCtrlCtrl::Item *root = volumeTree()->rootItem();
        QCOMPARE(root->text(0), QString("Partition0"));
        CKeelstoneCtrlCtrl::Item *found = child(root, "Extra Found Files");
        QVERIFY(found);
        QVERIFY(child(root, "Root"));
        click(volumeTree(), found);
        QCOMPARE(listed(), QStringList{"ks1"});
        QCOMPARE(fileList()->topLevelItem(0)->text(1), QLocale(QLocale::English).toString(2 * build::kSubBlockSize));
        QStringList log;
        for (const ks::LogRow &row : app_->frame().log()->rows())
            log << QString::fromStdString(row.message);
        QVERIFY(log.indexOf("Scan delete file: Partition0,please wait...") <
                log.indexOf("Scan delete file: Partition0 completed"));

        // A second scan without a new mount shows a second set.
        view->onCommand(32838);
        QVERIFY(waitForIdle());
        int containers = 0;
        for (int i = 0; i < volumeTree()->rootItem()->childCount(); ++i)
            containers += volumeTree()->rootItem()->child(i)->text(0) == "Extra Found Files";
        QCOMPARE(containers, 2);
    }

    void freeSpaceFromTheDeviceTabAndTheVolumeTab() {
        CMainFrame &frame = app_->frame();
        // From the device tab: a device is refused, a partition is mounted by
        // the job itself; the dialog refuses an empty path first.
        frame.tabs()->setCurrentIndex(0);
        CKeelstoneLeftTreeCtrl *devices = frame.deviceTab()->left;
        CKeelstoneCtrlCtrl::Item *device = devices->topLevelItem(0);
        devices->selectItem(device);
        frame.onCommand(32828);
        QCOMPARE(QString::fromStdString(frame.log()->rows().back().message), QString("Please select correct partition "));

        QString target = QString::fromStdString((dir_ / "free.img").string());
        bool refused = false;
        int clearedOption = -1;
        shelltest::whenModal<CFreeSpaceDlg>([&](CFreeSpaceDlg *d) {
            d->accept();
            refused = shown_ == QStringList{"|Please select correct path"} && d->isVisible();
            d->inPlace->setChecked(false);
            clearedOption = d->option();
            d->inPlace->setChecked(true);
            d->path->setText(target);
            d->accept();
        });
        for (int i = 0; i < device->childCount(); ++i)
            if (device->child(i)->text(2) == "VMFS")
                devices->selectItem(device->child(i));
        frame.onCommand(32828);
        QVERIFY(refused);
        QCOMPARE(clearedOption, 1);
        QVERIFY(waitForIdle());
        QCOMPARE(devices->freeSpaceOption, std::uint8_t(0));
        QString pair = image_ + ": " + QString::fromStdString(volumeTree()->volumePartition()->name);
        QCOMPARE(QString::fromStdString(frame.log()->rows().back().message), "Extract: " + pair + " free space completed");
        // The raw image holds the free block's data at the block's own place.
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.seek(qint64(looseBlock_) << 20));
        QByteArray block = file.read(1 << 20);
        QCOMPARE(block.size(), 1 << 20);
        bool same = true;
        for (int i = 0; i < block.size() && same; ++i)
            same = std::uint8_t(block[i]) == build::patternByte(std::uint64_t(i), 71);
        QVERIFY(same);

        // From the volume tab the same dialog opens for the tab's volume; a
        // cancelled dialog starts nothing.
        frame.tabs()->setCurrentIndex(1);
        std::size_t lines = frame.log()->rows().size();
        bool opened = false;
        shelltest::whenModal<CFreeSpaceDlg>([&](CFreeSpaceDlg *d) {
            opened = true;
            d->reject();
        });
        frame.onCommand(32828);
        QVERIFY(opened);
        QVERIFY(!ks::jobBusy);
        QCOMPARE(frame.log()->rows().size(), lines);
    }
};

QTEST_MAIN(VolumeTest)
#include "volume_test.moc"
