// Containers in the desktop program: a datastore image converted by the real
// tools shows the raw image's partitions and tree, and Verify in the device
// tree's menu checks an EWF set against its stored digests.
#include "steps.h"

#include "jobs/device_tree.h"
#include "jobs/job_flags.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/menus.h"
#include "shell/outputwnd.h"
#include "shell/volumeview.h"
#include "vmfs_builder.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QMenu>
#include <QTabWidget>
#include <QTest>

#include <filesystem>

using ks::test::TempDir;
using shelltest::waitForIdle;
using Item = CKeelstoneCtrlCtrl::Item;
namespace build = ks::build;

namespace {

bool haveTool(const char *name) { return ks::test::runCommand(std::string("command -v ") + name + " >/dev/null") == 0; }

QString fileDigest(const QString &path, QCryptographicHash::Algorithm algorithm) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(algorithm);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

class ContainersTest : public QObject {
    Q_OBJECT

    TempDir dir_;
    QString raw_, vmdk_, vhdx_, ewf_, damaged_;
    std::unique_ptr<CKeelstoneApp> app_;
    QStringList shown_;

    CMainFrame &frame() { return app_->frame(); }
    CKeelstoneLeftTreeCtrl *devices() { return frame().deviceTab()->left; }

    Item *deviceItem(const QString &path) {
        for (int i = 0; i < devices()->topLevelItemCount(); ++i)
            if (devices()->topLevelItem(i)->text(0) == path)
                return devices()->topLevelItem(i);
        return nullptr;
    }

    // Rows of the log from index on: "level|message".
    QStringList logFrom(std::size_t first) {
        QStringList out;
        std::vector<ks::LogRow> rows = frame().log()->rows();
        for (std::size_t i = first; i < rows.size(); ++i)
            out << QString("%1|%2").arg(rows[i].level).arg(QString::fromStdString(rows[i].message));
        return out;
    }

    // The device tree's menu for an item, the Verify action in it.
    QAction *verifyAction(Item *item) {
        devices()->scrollToItem(item);
        QMenu *menu = devices()->contextMenuAt(devices()->visualItemRect(item).center());
        if (!menu)
            return nullptr;
        menu->hide();
        menu->deleteLater();
        return keelstone::findCommand(menu, ks::kCmdVerify);
    }

    // Verify through the menu; the log lines the job added.
    QStringList verify(const QString &path) {
        Item *item = deviceItem(path);
        if (!item)
            return {"no item for " + path};
        QAction *action = verifyAction(item);
        if (!action || !action->isEnabled())
            return {"no Verify in the menu"};
        std::size_t before = frame().log()->rows().size();
        action->trigger();
        if (!waitForIdle() || !QTest::qWaitFor([this] { return !shown_.isEmpty(); }, 60000))
            return {"the job did not end with a message"};
        return logFrom(before);
    }

    // Clicks every folder below item, recording the list of each with the
    // folder's path: the whole tree as the window shows it.
    void walk(CKeelstoneLeftTreeCtrl *tree, Item *item, const QString &path, QStringList &out) {
        tree->volumeView()->itemClicked(item);
        CKeelstoneRightListCtrl *list = tree->rightList();
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            QStringList cells;
            for (int c = 0; c < 5; ++c)
                cells << list->topLevelItem(i)->text(c);
            out << path + "/" + cells.join('|');
        }
        for (int i = 0; i < item->childCount(); ++i)
            walk(tree, item->child(i), path + "/" + item->child(i)->text(0), out);
    }

    // The device item's partitions (all columns but the device's own path)
    // and the VMFS volume's tree, read through a volume tab.
    QStringList shownFor(const QString &path) {
        QStringList out;
        Item *device = deviceItem(path);
        if (!device)
            return {"no item for " + path};
        Item *vmfs = nullptr;
        for (int i = 0; i < device->childCount(); ++i) {
            Item *child = device->child(i);
            out << QString("%1|%2|%3|%4|%5").arg(child->text(0), child->text(1), child->text(2), child->text(3),
                                                 child->text(4));
            if (child->text(2) == "VMFS")
                vmfs = child;
        }
        if (!vmfs)
            return out << "no VMFS partition";
        devices()->selectItem(vmfs);
        devices()->handleDoubleClick(vmfs);
        if (!waitForIdle())
            return out << "the volume did not mount";
        CChildFrame *tab = frame().tab(frame().tabs()->count() - 1);
        Item *root = tab->left->rootItem();
        for (int i = 0; root && i < root->childCount(); ++i)
            if (root->child(i)->text(0) == "Root")
                walk(tab->left, root->child(i), "/Root", out);
        frame().closeVolumeTab(frame().tabs()->count() - 1);
        return out;
    }

private slots:
    void initTestCase() {
        build::VolumeSpec spec;
        spec.container = build::Container::Mbr;
        spec.root = {build::directory("vm1", {build::file("vm1.vmx", 900, 3), build::file("vm1-flat.vmdk", 3 << 20, 4),
                                              build::directory("logs", {build::file("vmware.log", 70000, 5)})}),
                     build::file("notes.txt", 5000, 6)};
        const std::string raw = (dir_ / "datastore.img").string();
        build::writeVolume(raw, spec);
        raw_ = QString::fromStdString(raw);
        const std::string folder = dir_.path().string();
        QStringList images{raw_};
        if (haveTool("qemu-img")) {
            QCOMPARE(ks::test::runCommand("qemu-img convert -O vmdk -o subformat=monolithicSparse " + raw + " " + folder +
                                          "/ms.vmdk && qemu-img convert -O vhdx " + raw + " " + folder + "/disk.vhdx"),
                     0);
            vmdk_ = QString::fromStdString(folder + "/ms.vmdk");
            vhdx_ = QString::fromStdString(folder + "/disk.vhdx");
            images << vmdk_ << vhdx_;
        }
        if (haveTool("ewfacquire")) {
            // Compressed, in 1 MiB segments; a copy with eight bytes of the
            // second segment's chunk data overwritten.
            std::filesystem::create_directory(dir_ / "damaged");
            QCOMPARE(ks::test::runCommand("ewfacquire -u -q -c deflate:fast -d sha1 -S 1MiB -t " + folder + "/evidence " +
                                          raw + " </dev/null >/dev/null && cp " + folder + "/evidence.E0* " + folder +
                                          "/damaged/ && printf '\\377\\377\\377\\377\\377\\377\\377\\377' | dd of=" +
                                          folder + "/damaged/evidence.E02 bs=1 seek=500000 conv=notrunc 2>/dev/null"),
                     0);
            ewf_ = QString::fromStdString(folder + "/evidence.E01");
            damaged_ = QString::fromStdString(folder + "/damaged/evidence.E01");
            images << ewf_ << damaged_;
        }
        app_ = CKeelstoneApp::start(shelltest::programFolder(dir_, 2), images, [](ks::DeviceList &, ks::LogSink *) {});
        QVERIFY(app_);
        frame().show();
        keelstone::messageHook = [this](const QString &caption, const QString &text) { shown_ << caption + "|" + text; };
    }

    void cleanupTestCase() {
        keelstone::messageHook = nullptr;
        app_.reset();
    }

    void init() {
        shown_.clear();
        ks::jobBusy = false;
        ks::jobCancel = false;
    }

    void containerShowsTheRawImagesPartitionsAndTree() {
        if (vmdk_.isEmpty())
            QSKIP("qemu-img is not installed");
        const QStringList raw = shownFor(raw_);
        // The partition, then two rows in /Root, three in vm1, one in logs.
        QVERIFY2(raw.size() == 7, qPrintable(raw.join('\n')));
        QCOMPARE(raw.filter(QRegularExpression("^/Root/vm1/logs/vmware\\.log\\|")).size(), 1);
        for (const QString &container : {vmdk_, vhdx_}) {
            QCOMPARE(shownFor(container), raw);
            // The format is in the device's properties.
            devices()->selectItem(deviceItem(container));
            devices()->showProperties();
            QStringList rows;
            CKeelstoneRightListCtrl *list = frame().deviceTab()->right;
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                rows << list->topLevelItem(i)->text(0) + "=" + list->topLevelItem(i)->text(1);
            QVERIFY2(rows.contains(container == vmdk_ ? "Container=VMDK monolithicSparse" : "Container=VHDX dynamic"),
                     qPrintable(rows.join(", ")));
        }
    }

    void verifyConfirmsAnUntouchedSet() {
        if (ewf_.isEmpty())
            QSKIP("ewfacquire is not installed");
        const QStringList log = verify(ewf_);
        const QString md5 = fileDigest(raw_, QCryptographicHash::Md5);
        const QString sha1 = fileDigest(raw_, QCryptographicHash::Sha1);
        const QStringList expected{
            "0|Verify: " + ewf_ + ",please wait...",
            QString("0|MD5 stored %1, computed %1: match").arg(md5),
            QString("0|SHA1 stored %1, computed %1: match").arg(sha1),
            "1|Verified",
            "0|Verify: " + ewf_ + " completed",
        };
        QCOMPARE(log, expected);
        QCOMPARE(shown_.size(), 1);
        QVERIFY2(shown_[0].startsWith("Verify|<p>" + ewf_ + "<br>EWF (") && shown_[0].contains(">Verified</b>"),
                 qPrintable(shown_[0]));
        QVERIFY2(shown_[0].contains("<td>MD5 computed</td><td><tt>" + md5 + "</tt></td><td>match</td>"),
                 qPrintable(shown_[0]));
        // The window counted bytes, to the end of the media.
        CMyProgressDlg *progress = devices()->progress();
        const qint64 mebibytes = (QFileInfo(raw_).size() + (1 << 20) - 1) >> 20;
        QCOMPARE(progress->maximum(), int(mebibytes));
        QCOMPARE(progress->position(), int(mebibytes));
        QVERIFY2(progress->details().contains(QRegularExpression("^0\\.5 GB / 0\\.5 GB .*B/s")),
                 qPrintable(progress->details()));
        QVERIFY(!progress->isVisible());
    }

    void verifyReportsADamagedSet() {
        if (ewf_.isEmpty())
            QSKIP("ewfacquire is not installed");
        const QStringList log = verify(damaged_);
        QVERIFY2(log.filter(QRegularExpression("^3\\|MD5 stored [0-9a-f]{32}, computed [0-9a-f]{32}: MISMATCH$")).size() == 1,
                 qPrintable(log.join('\n')));
        QVERIFY2(log.filter(QRegularExpression("^3\\|checksum error at offset \\d+, \\d+ bytes$")).size() >= 1,
                 qPrintable(log.join('\n')));
        QVERIFY(log.contains("3|Verification FAILED: the media does not match its stored digests"));
        QVERIFY2(shown_.value(0).contains(">Verification FAILED: the media does not match its stored digests</b>") &&
                     shown_.value(0).contains(">MISMATCH</b>") && shown_.value(0).contains("<p>Checksum error at offset"),
                 qPrintable(shown_.value(0)));
    }

    void verifyOfARawImageShowsComputedDigests() {
        const QStringList log = verify(raw_);
        QVERIFY2(log.contains("0|MD5 computed " + fileDigest(raw_, QCryptographicHash::Md5) + " (none stored)"),
                 qPrintable(log.join('\n')));
        QVERIFY(log.contains("2|Nothing stored to compare with"));
        QVERIFY2(shown_.value(0).contains("Nothing stored to compare with"), qPrintable(shown_.value(0)));
    }

    void verifyIsForDevicesNotPartitions() {
        Item *device = deviceItem(raw_);
        QVERIFY(device && device->childCount() > 0);
        QAction *action = verifyAction(device->child(0));
        QVERIFY(action);
        QVERIFY(!action->isEnabled());
        // The command itself refuses a partition too.
        devices()->selectItem(device->child(0));
        std::size_t before = frame().log()->rows().size();
        devices()->onCommand(ks::kCmdVerify);
        QCOMPARE(logFrom(before), QStringList{"2|Please select correct device"});
        QVERIFY(!ks::jobBusy);
    }

    void stopEndsVerifyWithoutAVerdict() {
        Item *item = deviceItem(raw_);
        QVERIFY(item);
        devices()->selectItem(item);
        std::size_t before = frame().log()->rows().size();
        devices()->onCommand(ks::kCmdVerify);
        // Once the window shows the first piece read, the stop button; the
        // worker waits for the window at every piece, so it is stopped early.
        CMyProgressDlg *progress = devices()->progress();
        QVERIFY(QTest::qWaitFor([progress] { return progress->position() > 0; }, 60000));
        progress->reject();
        QVERIFY(waitForIdle());
        QCOMPARE(logFrom(before), (QStringList{"0|Verify: " + raw_ + ",please wait...",
                                               "0|Verify: " + raw_ + " is canceled"}));
        QVERIFY(shown_.isEmpty());
    }
};

QTEST_MAIN(ContainersTest)
#include "containers_test.moc"
