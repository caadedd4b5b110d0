// VMFS5 and VMFS6 volumes in the window: a GPT disk opened from the device
// tree, and a datastore over two extents (segments interleaved, placed by
// the extent tables) built in the logical-volume dialog. Each shows its
// tree and file list, a file in the hex view, and copies a folder out.
#include "fixture.h"

#include "jobs/job_flags.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/hexedit.h"
#include "shell/hexview.h"
#include "shell/lgdlg.h"
#include "shell/messages.h"
#include "shell/outputwnd.h"
#include "shell/volumeview.h"
#include "vmfs6_builder.h"
#include "vmfs_builder.h"

#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <map>

using ks::test::TempDir;
namespace build = ks::build;
using Item = CKeelstoneCtrlCtrl::Item;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

enum class Kind { Vmfs5Gpt, Vmfs5Extents, Vmfs6Gpt, Vmfs6Extents };

// The same tree on every volume: a folder whose files run across segment
// ends on the two-extent volumes (data from 3 blocks below segment 2).
std::vector<build::Node> sampleTree() {
    return {build::file("notes.txt", 300, 1),
            build::directory("vm1", {build::file("vm1.vmx", 900, 11),
                                     build::file("vm1-flat.vmdk", 6 * MiB + 123, 12, build::Placement::PointerBlocks),
                                     build::directory("logs", {build::file("vmware.log", 70000, 13)})})};
}

struct Volume {
    std::vector<std::string> paths;
    std::vector<build::Node> root = sampleTree();
    std::string version;
};

Volume writeSample(Kind kind, const TempDir &dir) {
    Volume v;
    const bool extents = kind == Kind::Vmfs5Extents || kind == Kind::Vmfs6Extents;
    v.paths.push_back((dir / "a.img").string());
    if (extents)
        v.paths.push_back((dir / "b.img").string());
    // Both generations' specs name these fields alike.
    auto place = [&](auto &spec) {
        spec.root = v.root;
        if (extents) {
            spec.extentSegments = {2, 2};
            spec.interleaveSegments = true;
            spec.dataStartBlock = 2 * 256 - 3;
        } else {
            spec.container = build::Container::Gpt;
        }
    };
    if (kind == Kind::Vmfs5Gpt || kind == Kind::Vmfs5Extents) {
        build::VolumeSpec spec;
        spec.generation = 5;
        place(spec);
        build::writeVolume(v.paths, spec);
        v.version = "VMFS5";
    } else {
        build::Vmfs6Spec spec;
        place(spec);
        build::writeVolume6(v.paths, spec);
        v.version = "VMFS6";
    }
    return v;
}

QByteArray expectedBytes(const build::Node &node) {
    QByteArray bytes(qsizetype(node.size), '\0');
    build::expectedBytes(node, MiB, 0, reinterpret_cast<std::uint8_t *>(bytes.data()), bytes.size());
    return bytes;
}

const build::Node *childNode(const std::vector<build::Node> &nodes, const std::string &name) {
    for (const build::Node &n : nodes)
        if (n.name == name)
            return &n;
    return nullptr;
}

Item *child(Item *parent, const QString &name) {
    for (int i = 0; parent && i < parent->childCount(); ++i)
        if (parent->child(i)->text(0) == name)
            return parent->child(i);
    return nullptr;
}

void click(CKeelstoneCtrlCtrl *tree, Item *item) {
    tree->scrollToItem(item);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
}

bool waitForIdle() {
    return QTest::qWaitFor([] { return !ks::jobBusy.load(); }, 60000);
}

// Every file below path in the copy equals the description, and nothing else is there.
void compareCopy(const QString &path, const std::vector<build::Node> &nodes, QStringList &faults) {
    QStringList want;
    for (const build::Node &n : nodes) {
        const QString name = QString::fromStdString(n.name);
        want << name;
        const QString at = path + "/" + name;
        if (n.type == 2) {
            if (!QFileInfo(at).isDir())
                faults << at + " is no folder";
            else
                compareCopy(at, n.children, faults);
            continue;
        }
        QFile file(at);
        if (!file.open(QIODevice::ReadOnly) || file.readAll() != expectedBytes(n))
            faults << at + " differs";
    }
    QStringList got = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    want.sort();
    got.sort();
    if (got != want)
        faults << path + " holds " + got.join(",");
}

} // namespace

Q_DECLARE_METATYPE(Kind)

class Vmfs56Test : public QObject {
    Q_OBJECT
private slots:
    void init() {
        ks::jobBusy = false;
        ks::jobCancel = false;
    }

    void volumeOpensWithTreeListHexViewAndCopyOut_data() {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("VMFS5 on GPT") << Kind::Vmfs5Gpt;
        QTest::newRow("VMFS5 over two extents") << Kind::Vmfs5Extents;
        QTest::newRow("VMFS6 on GPT") << Kind::Vmfs6Gpt;
        QTest::newRow("VMFS6 over two extents") << Kind::Vmfs6Extents;
    }

    void volumeOpensWithTreeListHexViewAndCopyOut() {
        QFETCH(Kind, kind);
        TempDir files;
        const Volume volume = writeSample(kind, files);
        QStringList images;
        for (const std::string &p : volume.paths)
            images << QString::fromStdString(p);
        TempDir program;
        std::unique_ptr<CKeelstoneApp> app =
            CKeelstoneApp::start(shelltest::programFolder(program, 2), images, [](ks::DeviceList &, ks::LogSink *) {});
        QVERIFY(app);
        CMainFrame &frame = app->frame();
        frame.show();
        CKeelstoneLeftTreeCtrl *devices = frame.deviceTab()->left;
        auto vmfsItemOf = [devices](const QString &device) -> Item * {
            for (int d = 0; d < devices->topLevelItemCount(); ++d)
                if (devices->topLevelItem(d)->text(0) == device)
                    for (int i = 0; i < devices->topLevelItem(d)->childCount(); ++i)
                        if (devices->topLevelItem(d)->child(i)->text(2) == "VMFS")
                            return devices->topLevelItem(d)->child(i);
            return nullptr;
        };

        QString device = images[0];
        if (images.size() == 2) {
            // The dialog takes both extents and builds the volume.
            QStringList rows;
            shelltest::whenModal<CLgDlg>([&](CLgDlg *dialog) {
                for (const QString &image : images)
                    for (int i = 0; i < dialog->tree->topLevelItemCount(); ++i) {
                        Item *d = dialog->tree->topLevelItem(i);
                        if (d->text(0) != image)
                            continue;
                        dialog->tree->clearSelection();
                        for (int c = 0; c < d->childCount(); ++c)
                            if (d->child(c)->text(0) == "Partition0")
                                dialog->tree->selectItem(d->child(c));
                        dialog->add->click();
                    }
                for (int i = 0; i < dialog->extents->topLevelItemCount(); ++i)
                    rows << dialog->extents->topLevelItem(i)->text(0);
                dialog->buildButton->click();
            });
            frame.onCommand(32836);
            QCOMPARE(rows, images);
            device = "Logic Volume2";
        }
        Item *vmfs = vmfsItemOf(device);
        QVERIFY2(vmfs, qPrintable(device));
        click(devices, vmfs);
        devices->handleDoubleClick(vmfs);
        QCOMPARE(frame.tabs()->count(), 2);
        QVERIFY(waitForIdle());
        const ks::Partition *partition = nullptr;
        for (const ks::Device &d : frame.deviceList)
            if (d.displayName == device.toStdString())
                for (const ks::Partition &p : d.partitions)
                    if (p.fsName == "VMFS")
                        partition = &p;
        QVERIFY(partition);
        QCOMPARE(QString::fromStdString(partition->fsVersion), QString::fromStdString(volume.version));

        // Tree: Root and Metafiles; the list follows the tree.
        CKeelstoneLeftTreeCtrl *tree = frame.tab(1)->left;
        CKeelstoneRightListCtrl *list = frame.tab(1)->right;
        auto listed = [list] {
            QStringList names;
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                names << list->topLevelItem(i)->text(0);
            return names;
        };
        Item *rootDir = nullptr;
        QVERIFY(QTest::qWaitFor([&] { return (rootDir = child(tree->rootItem(), "Root")) != nullptr; }, 60000));
        QVERIFY(child(tree->rootItem(), "Metafiles"));
        click(tree, rootDir);
        QCOMPARE(listed().join(","), QString("notes.txt,vm1")); // folders placed by name, files appended
        Item *vm1 = child(rootDir, "vm1");
        QVERIFY(vm1);
        click(tree, vm1);
        QCOMPARE(listed(), (QStringList{"logs", "vm1.vmx", "vm1-flat.vmdk"}));
        QCOMPARE(list->topLevelItem(2)->text(1), QString("6,291,579"));
        // With KEELSTONE_SHOT_DIR set (a run under Xvfb), the window as a person sees it.
        const QString shots = qEnvironmentVariable("KEELSTONE_SHOT_DIR");
        if (!shots.isEmpty())
            frame.grab().save(shots + "/" + QString(QTest::currentDataTag()).replace(' ', '-') + ".png");
        click(tree, child(tree->rootItem(), "Metafiles"));
        QVERIFY2(listed().contains(".fdc.sf") && listed().contains(".sbc.sf"), qPrintable(listed().join(",")));

        // Hex view of the file that crosses segment ends: its first 2 MiB.
        click(tree, vm1);
        const build::Node *flat = childNode(childNode(volume.root, "vm1")->children, "vm1-flat.vmdk");
        list->clearSelection();
        list->selectItem(list->topLevelItem(2));
        QByteArray shown;
        bool seen = false;
        shelltest::whenModal<CHexViewDlg>([&](CHexViewDlg *d) {
            seen = true;
            shown.resize(qsizetype(d->hex->length()));
            d->hex->source()->read(0, reinterpret_cast<std::uint8_t *>(shown.data()), std::size_t(shown.size()));
            if (!shots.isEmpty())
                d->grab().save(shots + "/" + QString(QTest::currentDataTag()).replace(' ', '-') + "-hex.png");
            d->reject();
        });
        tree->volumeView()->onListCommand(32796);
        QVERIFY(QTest::qWaitFor([&] { return seen && !ks::jobBusy.load(); }, 60000));
        QCOMPARE(shown.size(), qsizetype(2 * MiB));
        QVERIFY(shown == expectedBytes(*flat).left(qsizetype(2 * MiB)));

        // Copy-out of the folder selected in the tree, byte-exact.
        const QString target = QString::fromStdString((files / "out").string());
        QDir().mkpath(target);
        keelstone::fileHook = [&](const keelstone::FileRequest &) { return target; };
        tree->selectItem(vm1);
        tree->volumeView()->onCommand(32797);
        QVERIFY(waitForIdle());
        keelstone::fileHook = nullptr;
        QStringList faults;
        compareCopy(target + "/vm1", childNode(volume.root, "vm1")->children, faults);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
        QStringList errors;
        for (const ks::LogRow &row : frame.log()->rows())
            if (row.level >= ks::kLogWarning)
                errors << QString::fromStdString(row.source + ": " + row.message);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
    }
};

QTEST_MAIN(Vmfs56Test)
#include "vmfs56_test.moc"
