// Devices assembled in the window: a RAID built from striped member images
// through the RAID form, layouts saved and loaded, the layout grid's editor,
// a logical volume from two extents, and Create VMDK copying a partition.
#include "steps.h"

#include "jobs/device_tree.h"
#include "jobs/job.h"
#include "jobs/job_flags.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/langpack.h"
#include "shell/lgdlg.h"
#include "shell/messages.h"
#include "shell/outputwnd.h"
#include "shell/raidform.h"
#include "tests/raid/striper.h"
#include "vmfs_builder.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>

using ks::test::TempDir;
using shelltest::waitForIdle;
using Item = CKeelstoneCtrlCtrl::Item;
namespace fs = std::filesystem;

namespace {

using shelltest::Desk;
using shelltest::Hooks;

// A 24 MiB disk with a VMFS partition, striped over three members with
// rotating parity and 64 KiB stripes.
struct StripedSet {
    TempDir files;
    QString source = shelltest::vmfsHeaderImage(files, "source.img");
    QStringList members;
    StripedSet() {
        ks::test::Geometry g;
        g.level = ks::RaidLevel::RotatingParity;
        g.layout = ks::ParityLayout::LeftSymmetric;
        g.members = 3;
        auto striped = ks::test::stripe(g, 64 * 1024, 0, ks::test::fileBytes(source.toStdString()));
        for (std::size_t m = 0; m < striped.size(); ++m)
            members << QString::fromStdString(
                ks::test::writeReadOnly(files / ("member" + std::to_string(m) + ".img"), striped[m]));
    }
};

} // namespace

class AssemblyTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        ks::jobBusy = false;
        ks::jobCancel = false;
    }

    void raidBuiltFromStripedMembersShowsTheDisksPartitions() {
        StripedSet set;
        Desk desk(set.members);
        QVERIFY(desk.app);
        CRaidFormDlg *form = desk.form();

        form->build->click();
        QCOMPARE(QString::fromStdString(desk.lastRow().message), desk.string(10081));
        QCOMPARE(int(desk.lastRow().level), int(ks::kLogError));

        desk.frame().onCommand(32823);
        desk.frame().onCommand(32823);
        QCOMPARE(QString::fromStdString(form->currentRaid()->displayName), QString("Virtual Raid 4"));
        // A RAID is not taken as a member, and child items are skipped.
        desk.selectRoots(set.members + QStringList{"Virtual Raid 3"});
        desk.root(set.members[0])->child(0)->setSelected(true);
        desk.tree()->onCommand(32826);
        QCOMPARE(form->members->topLevelItemCount(), 3);
        QCOMPARE(form->members->topLevelItem(2)->text(1), set.members[2]);
        QCOMPARE(form->members->topLevelItem(2)->text(4), QString::number(QFileInfo(set.members[2]).size()));

        form->level->setCurrentIndex(2);
        QCOMPARE(form->grid->columnCount(), 3);
        QCOMPARE(form->grid->topLevelItemCount(), 3);
        // The middle member is missing: its stripes come back by XOR.
        form->members->setCheck(form->members->topLevelItem(1), 1);
        const QStringList expected{"Partition0:Unknown", "Partition1:VMFS"};
        for (int round = 0; round < 2; ++round) {
            form->build->click();
            QCOMPARE(desk.children("Virtual Raid 4"), expected);
        }
        QCOMPARE(form->currentRaid()->sizeBytes, 2 * QFileInfo(set.members[0]).size());
        QVERIFY(desk.children("Virtual Raid 3").isEmpty());
        // The RAID's own item is selected, expanded to show what was found.
        QCOMPARE(desk.tree()->selectedItem()->text(0), QString("Virtual Raid 4"));
        QVERIFY(desk.tree()->selectedItem()->isExpanded());

        // Refused builds. A running job: nothing changes.
        ks::jobBusy = true;
        form->build->click();
        ks::jobBusy = false;
        QCOMPARE(QString::fromStdString(desk.lastRow().message), QString(ks::kBusyWarning));
        QCOMPARE(desk.children("Virtual Raid 4"), expected);

        // More table columns than members (removing one does not regenerate).
        form->members->clearSelection();
        form->members->topLevelItem(2)->setSelected(true);
        form->onMemberCommand(32818);
        QCOMPARE(form->members->topLevelItemCount(), 2);
        QCOMPARE(form->grid->columnCount(), 3);
        std::size_t before = desk.frame().log()->rows().size();
        form->build->click();
        std::vector<ks::LogRow> rows = desk.frame().log()->rows();
        QVERIFY(rows.size() > before);
        QCOMPARE(QString::fromStdString(rows[before].message), desk.string(10080));
        QCOMPARE(int(rows[before].level), int(ks::kLogError));
        QVERIFY(desk.children("Virtual Raid 4").isEmpty());
        QVERIFY(form->currentRaid()->raidRows.empty());
        QVERIFY(form->build->isEnabled());

        // A member that cannot be opened: an error line naming the RAID.
        form->addMember(*ks::findDevice(desk.frame().deviceList, set.members[2].toStdString()));
        form->members->topLevelItem(2)->setText(1, QString::fromStdString((set.files / "gone.img").string()));
        form->build->click();
        QVERIFY(QString::fromStdString(desk.lastRow().message).endsWith(":Virtual Raid 4"));
        QCOMPARE(int(desk.lastRow().level), int(ks::kLogError));
        QVERIFY(desk.children("Virtual Raid 4").isEmpty());
        QVERIFY(form->build->isEnabled());

        // Removing any RAID leaves the form without one to build.
        desk.tree()->clearSelection();
        desk.tree()->selectItem(desk.root("Virtual Raid 3"));
        desk.tree()->onCommand(ks::kCmdRemoveItem);
        QVERIFY(!form->currentRaid());
        form->build->click();
        QCOMPARE(QString::fromStdString(desk.lastRow().message), desk.string(10081));
    }

    void layoutSavedAndLoadedThroughTheForm() {
        StripedSet set;
        Desk desk(set.members);
        QVERIFY(desk.app);
        Hooks hooks;
        CRaidFormDlg *form = desk.form();
        desk.frame().onCommand(32823);
        desk.selectRoots(set.members);
        desk.tree()->onCommand(32826);

        form->parityLayout->setCurrentIndex(2);
        form->level->setCurrentIndex(4);
        QCOMPARE(form->grid->topLevelItemCount(), 3 * 16);
        // The delay text regenerates whatever it holds; "abc" reads as 0: n rows.
        form->parityDelay->setText("abc");
        QCOMPARE(form->grid->topLevelItemCount(), 3);
        form->stripe->setCurrentIndex(9);
        form->memberStart->setText("512");
        CItemEdit *edit = form->grid->editCell(1, 2);
        QVERIFY(edit);
        QTest::keyClicks(edit, "42");
        QTest::keyClick(edit, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(form->grid->topLevelItem(1)->text(2), QString("42"), 60000);

        // Moving members keeps the table and the ticks where they are.
        const ks::LayoutTable table = form->grid->table();
        form->members->setCheck(form->members->topLevelItem(0), 1);
        form->members->clearSelection();
        form->members->topLevelItem(1)->setSelected(true);
        form->onMemberCommand(32819);
        QCOMPARE(form->members->topLevelItem(0)->text(0), set.members[1]);
        QCOMPARE(form->members->topLevelItem(1)->text(0), set.members[0]);
        QCOMPARE(form->members->check(form->members->topLevelItem(0)), 1);
        form->onMemberCommand(32819); // the selection stayed on row 1: the rows swap back
        QCOMPARE(form->members->topLevelItem(0)->text(0), set.members[0]);
        form->members->clearSelection();
        form->members->topLevelItem(2)->setSelected(true);
        form->onMemberCommand(32821); // last row: nothing
        QCOMPARE(form->members->topLevelItem(2)->text(0), set.members[2]);
        QCOMPARE(form->grid->table(), table);

        const ks::RaidForm saved = form->values();
        const std::vector<ks::MemberRow> members = form->memberRows();
        hooks.answer = QString::fromStdString((desk.dir / "layout.ksd").string());
        form->save->click();
        QCOMPARE(int(hooks.requests.size()), 1);
        QCOMPARE(int(hooks.requests[0].kind), int(keelstone::FileRequest::Save));
        QCOMPARE(hooks.requests[0].defaultSuffix, QString("ksd"));
        QVERIFY(QRegularExpression("^\\d{4}(-\\d\\d){5}$").match(hooks.requests[0].defaultName).hasMatch());
        QCOMPARE(hooks.requests[0].filters, (QStringList{"KSD files(*.ksd)", "All files(*.*)"}));

        form->level->setCurrentIndex(0);
        form->parityLayout->setCurrentIndex(0);
        form->stripe->setCurrentIndex(7);
        form->memberStart->setText("0");
        form->parityDelay->setText("16");
        QVERIFY(!(form->values() == saved));
        form->load->click();
        QCOMPARE(int(hooks.requests[1].kind), int(keelstone::FileRequest::Open));
        QVERIFY(form->values() == saved);
        QVERIFY(form->memberRows() == members);

        // A cancelled chooser and an empty table change nothing.
        hooks.answer.clear();
        form->load->click();
        QVERIFY(form->values() == saved);
    }

    void gridKeysFollowTheCellRule_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("cell");
        QTest::newRow("a third digit starts afresh") << "123" << "3";
        QTest::newRow("P after two digits") << "12P" << "P";
        QTest::newRow("lower-case p ignored") << "1p" << "1";
        QTest::newRow("Q replaces a digit") << "7Q" << "Q";
        QTest::newRow("a digit replaces P") << "P4" << "4";
        QTest::newRow("letters and backspace ignored") << "12x\b" << "12";
        QTest::newRow("nothing typed keeps the text") << "" << "D";
    }
    void gridKeysFollowTheCellRule() {
        QFETCH(QString, keys);
        QFETCH(QString, cell);
        CEditListCtrl grid(nullptr);
        grid.resize(300, 120);
        grid.showTable(ks::LayoutTable{2, {{"D", "D"}}});
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid, 60000));
        Item *row = grid.topLevelItem(0);
        const QPoint at = grid.visualItemRect(row).center() + QPoint(grid.columnWidth(0) / 2, 0);
        // First click makes the cell current, the second edits it.
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(grid.currentCol(), 1);
        QVERIFY(!grid.indexWidget(grid.model()->index(0, 1)));
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, at);
        auto *edit = qobject_cast<CItemEdit *>(grid.indexWidget(grid.model()->index(0, 1)));
        QVERIFY(edit);
        for (QChar key : keys) {
            if (key == '\b')
                QTest::keyClick(edit, Qt::Key_Backspace);
            else
                QTest::keyClick(edit, key.toLatin1());
        }
        // The delegate commits on Return from a queued call.
        QTest::keyClick(edit, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(grid.currentRow(), -1, 60000);
        QCOMPARE(row->text(1), cell);

        // "P" cells are filled; the others are not.
        grid.clearSelection();
        const QImage shot = grid.viewport()->grab().toImage();
        const QRect cellRect = grid.visualRect(grid.model()->index(0, 1));
        const QColor fill = shot.pixelColor(cellRect.right() - 3, cellRect.center().y());
        // Hover may tint the fill a little.
        const bool orange = std::abs(fill.red() - 228) < 40 && std::abs(fill.green() - 175) < 40 &&
                            std::abs(fill.blue() - 103) < 40;
        QVERIFY2(orange == (cell == "P"), qPrintable(fill.name()));
    }

    void logicalVolumeFromTwoExtentsOpensInAVolumeTab() {
        TempDir files;
        ks::build::VolumeSpec spec;
        spec.root = {ks::build::directory("vm", {ks::build::file("vm.vmx", 900, 3)}),
                     ks::build::file("notes.txt", 5000, 6)};
        const std::string whole = (files / "whole.img").string();
        ks::build::writeVolume(whole, spec);
        constexpr std::uint64_t kData = 17u << 20, kSegment = 256u << 20, kHeader = 1u << 20;
        const std::uint64_t wholeSize = fs::file_size(whole);
        QVERIFY2(wholeSize <= kData + 2 * kSegment, qPrintable(QString::number(wholeSize))); // segments 0 and 1
        // An extent image: the volume's header with this extent's segments,
        // and (for the first) the volume data, copied sparsely.
        auto extent = [&](const char *name, std::uint32_t first, std::uint32_t last, bool data,
                          const std::string &label = {}) {
            const std::string path = (files / name).string();
            std::ifstream in(whole, std::ios::binary);
            std::ofstream out(path, std::ios::binary);
            std::vector<char> chunk(kHeader);
            for (std::uint64_t at = 0; at < (data ? wholeSize : kHeader + kHeader); at += chunk.size()) {
                in.read(chunk.data(), std::streamsize(chunk.size()));
                std::vector<std::uint8_t> bytes(chunk.begin(), chunk.begin() + in.gcount());
                if (at == kHeader) {
                    ks::test::putLe32(bytes, 0x274, last - first + 1);
                    ks::test::putLe32(bytes, 0x278, first);
                    ks::test::putLe32(bytes, 0x280, last);
                    if (!label.empty())
                        ks::test::putText(bytes, 0x214, label);
                }
                if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t v) { return v == 0; }))
                    continue;
                out.seekp(std::streamoff(at));
                out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
            }
            out.close();
            fs::resize_file(path, kData + (last - first + 1) * kSegment);
            return QString::fromStdString(path);
        };
        const QString a = extent("a.img", 0, 1, true), b = extent("b.img", 2, 2, false),
                      other = extent("other.img", 2, 2, false, std::string(35, 'z'));
        Desk desk({a, b, other});
        QVERIFY(desk.app);
        desk.frame().show();

        bool stayedOpen = false;
        int afterDuplicate = -1, afterOther = -1;
        QStringList secondRow;
        bool hidden = false;
        shelltest::whenModal<CLgDlg>([&](CLgDlg *dialog) {
            auto select = [dialog](const QString &device, const QString &partition) {
                for (int i = 0; i < dialog->tree->topLevelItemCount(); ++i) {
                    Item *d = dialog->tree->topLevelItem(i);
                    if (d->text(0) != device)
                        continue;
                    dialog->tree->selectItem(d);
                    for (int c = 0; c < d->childCount(); ++c)
                        if (d->child(c)->text(0) == partition)
                            dialog->tree->selectItem(d->child(c));
                }
            };
            select(a, "");
            dialog->add->click();
            dialog->buildButton->click();
            stayedOpen = dialog->isVisible();
            select(a, "Partition0");
            dialog->add->click();
            dialog->add->click();
            afterDuplicate = dialog->extents->topLevelItemCount();
            select(other, "Partition0");
            dialog->add->click();
            afterOther = dialog->extents->topLevelItemCount();
            select(b, "Partition0");
            dialog->add->click();
            for (int c = 0; c < 6 && dialog->extents->topLevelItemCount() > 1; ++c)
                secondRow << dialog->extents->topLevelItem(1)->text(c);
            hidden = dialog->extents->isColumnHidden(4) && dialog->extents->isColumnHidden(5);
            dialog->buildButton->click();
        });
        desk.frame().onCommand(32836);

        QVERIFY(stayedOpen);
        QCOMPARE(afterDuplicate, 1);
        QCOMPARE(afterOther, 1);
        QCOMPARE(secondRow.mid(0, 4), (QStringList{b, "0", "2", "2"}));
        QCOMPARE(secondRow.value(5), QString::number(ks::findDevice(desk.frame().deviceList, a.toStdString())->partitions[0].sizeBytes));
        QVERIFY(hidden);
        QStringList warnings;
        for (const ks::LogRow &row : desk.frame().log()->rows())
            if (row.source == "Logic Volume" && row.level == ks::kLogWarning)
                warnings << QString::fromStdString(row.message);
        QCOMPARE(warnings, (QStringList{"Paramer error", "No paramer"}));

        // Three devices were listed: the volume is number 3.
        QCOMPARE(desk.children("Logic Volume3"), QStringList{"Partition0:VMFS"});
        Item *volume = desk.root("Logic Volume3")->child(0);
        desk.tree()->handleDoubleClick(volume);
        QCOMPARE(desk.frame().tabs()->count(), 2);
        QVERIFY(waitForIdle());
        // The volume device is as large as the volume: Create VMDK copies
        // a range of it.
        QCOMPARE(ks::findDevice(desk.frame().deviceList, "Logic Volume3")->sizeBytes,
                 ks::findDevice(desk.frame().deviceList, "Logic Volume3")->partitions[0].sizeBytes);
        const QString copy = QString::fromStdString((files / "lv-head.vmdk").string());
        desk.frame().tabs()->setCurrentIndex(0);
        desk.tree()->clearSelection();
        desk.tree()->selectItem(desk.root("Logic Volume3"));
        shelltest::whenModal<CVmdkDlg>([copy](CVmdkDlg *dialog) {
            dialog->size->setText(QString::number(kData + 4096));
            dialog->target->setText(copy);
            dialog->accept();
        });
        desk.frame().onCommand(32825);
        QVERIFY(waitForIdle());
        QCOMPARE(QString::fromStdString(desk.lastRow().message),
                 QString("Create VMDK: %1 completed, %2 bytes").arg(copy).arg(kData + 4096));
        const std::vector<std::uint8_t> head = ks::test::fileBytes(copy.toStdString()), source = ks::test::fileBytes(a.toStdString());
        QVERIFY(head.size() == kData + 4096 && std::equal(head.begin(), head.end(), source.begin() + kData));
        desk.frame().tabs()->setCurrentIndex(1);

        CChildFrame *tab = desk.frame().tab(1);
        Item *rootDir = nullptr;
        QVERIFY(QTest::qWaitFor([&] {
            Item *top = tab->left->rootItem();
            for (int i = 0; top && i < top->childCount(); ++i)
                if (top->child(i)->text(0) == "Root")
                    rootDir = top->child(i);
            return rootDir != nullptr;
        }, 60000));
        tab->left->scrollToItem(rootDir);
        QTest::mouseClick(tab->left->viewport(), Qt::LeftButton, {}, tab->left->visualItemRect(rootDir).center());
        QStringList listed;
        for (int i = 0; i < tab->right->topLevelItemCount(); ++i)
            listed << tab->right->topLevelItem(i)->text(0);
        QCOMPARE(listed, (QStringList{"vm", "notes.txt"}));
    }

    void logicalVolumeDialogColoursFoundExtents() {
        keelstone::LanguagePack pack;
        QVERIFY(pack.load(QDir(KEELSTONE_DESK_DIR).filePath("KeelstoneXe.rcc")));
        ks::DeviceList devices(1);
        devices.back().displayName = "disk";
        for (std::uint8_t origin : {0, 1, 2, 4, 8, 16}) {
            ks::Partition p;
            p.name = "Partition" + std::to_string(origin);
            p.origin = origin;
            devices.back().partitions.push_back(p);
        }
        ks::LogBook log;
        CLgDlg dialog(pack, devices, &log);
        Item *disk = dialog.tree->topLevelItem(0);
        QVERIFY(disk);
        QMap<QString, QColor> colours;
        for (int i = 0; i < disk->childCount(); ++i)
            colours[disk->child(i)->text(0)] = disk->child(i)->foreground(0).color();
        const QColor green(0, 200, 0), olive(100, 100, 0), red(255, 0, 0);
        QCOMPARE(colours.value("Partition1"), green);
        QCOMPARE(colours.value("Partition16"), green);
        QCOMPARE(colours.value("Partition2"), olive);
        QCOMPARE(colours.value("Partition4"), red);
        QCOMPARE(colours.value("Partition8"), red); // found by the quick scan
        QCOMPARE(disk->child(0)->foreground(0).style(), Qt::NoBrush);
    }

    void createVmdkCopiesAPartitionAndNeverWritesASource() {
        TempDir files;
        const QString image = shelltest::vmfsHeaderImage(files, "disk.img");
        Desk desk({image});
        QVERIFY(desk.app);
        Hooks hooks;
        const std::vector<std::uint8_t> before = ks::test::fileBytes(image.toStdString());
        const std::size_t start = 8192 * 512, size = 32768 * 512; // the fixture's "Partition1"
        auto copyTo = [&](const QString &target) {
            Item *device = desk.root(image);
            desk.tree()->clearSelection();
            for (int i = 0; i < device->childCount(); ++i)
                if (device->child(i)->text(0) == "Partition1")
                    desk.tree()->selectItem(device->child(i));
            shelltest::whenModal<CVmdkDlg>([target](CVmdkDlg *dialog) {
                dialog->target->setText(target);
                dialog->accept();
            });
            desk.frame().onCommand(32825);
            return waitForIdle();
        };

        const QString target = QString::fromStdString((files / "copy.vmdk").string());
        QVERIFY(copyTo(target));
        const std::vector<std::uint8_t> copied = ks::test::fileBytes(target.toStdString());
        QVERIFY(copied == std::vector<std::uint8_t>(before.begin() + start, before.begin() + start + size));
        QCOMPARE(QString::fromStdString(desk.lastRow().message),
                 QString("Create VMDK: %1 completed, %2 bytes").arg(target).arg(size));

        // The image being read is never a target, even when its file is writable.
        QVERIFY(copyTo(image));
        QVERIFY(ks::test::fileBytes(image.toStdString()) == before);
        QCOMPARE(QString::fromStdString(desk.lastRow().message), QString("Create VMDK: %1 was not written").arg(image));
        QCOMPARE(int(desk.frame().log()->rows().rbegin()[1].level), int(ks::kLogError));
    }

    // A file chosen as the source is opened by its content: a qcow2 image is
    // copied as its media, not as the bytes of its file, and the chosen file
    // (or its backing file) is never written over.
    void createVmdkReadsAChosenContainerFileThroughItsFormat() {
        if (std::system("command -v qemu-img >/dev/null") != 0)
            QSKIP("no qemu-img");
        TempDir files;
        const QString image = shelltest::vmfsHeaderImage(files, "disk.img");
        const std::vector<std::uint8_t> raw = ks::test::patternBytes(1 << 20, 5);
        ks::test::writeReadOnly(files / "raw.img", raw);
        const std::string base = (files / "base.qcow2").string(), child = (files / "child.qcow2").string();
        QCOMPARE(std::system(("qemu-img convert -O qcow2 " + (files / "raw.img").string() + " " + base +
                              " && qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 " + child + " >/dev/null")
                                 .c_str()),
                 0);
        const std::vector<std::uint8_t> baseBefore = ks::test::fileBytes(base), childBefore = ks::test::fileBytes(child);
        Desk desk({image});
        QVERIFY(desk.app);
        Hooks hooks;
        auto copyTo = [&](const QString &target, bool newTarget) {
            desk.tree()->clearSelection();
            desk.tree()->selectItem(desk.root(image));
            QString shown, size;
            shelltest::whenModal<CVmdkDlg>([&, target, newTarget](CVmdkDlg *dialog) {
                if (dialog->setSourceFile(QString::fromStdString(child))) {
                    shown = dialog->source->text();
                    size = dialog->size->text();
                }
                dialog->target->setText(target);
                dialog->targetIsNew = newTarget;
                dialog->targetLength = 1 << 20;
                dialog->accept();
            });
            desk.frame().onCommand(32825);
            return waitForIdle() ? std::make_pair(shown, size) : std::make_pair(QString(), QString());
        };
        const QString target = QString::fromStdString((files / "copy.vmdk").string());
        const auto [shown, size] = copyTo(target, true);
        QCOMPARE(shown, QString::fromStdString(child) + " (QCOW3)");
        QCOMPARE(size, QString::number(1 << 20));
        QCOMPARE(QString::fromStdString(desk.lastRow().message),
                 QString("Create VMDK: %1 completed, %2 bytes").arg(target).arg(1 << 20));
        QVERIFY(ks::test::fileBytes(target.toStdString()) == raw);

        for (const std::string &file : {child, base}) {
            copyTo(QString::fromStdString(file), false);
            QCOMPARE(QString::fromStdString(desk.lastRow().message),
                     QString("Create VMDK: %1 was not written").arg(QString::fromStdString(file)));
        }
        QVERIFY(ks::test::fileBytes(child) == childBefore);
        QVERIFY(ks::test::fileBytes(base) == baseBefore);
    }
};

QTEST_MAIN(AssemblyTest)
#include "assembly_test.moc"
