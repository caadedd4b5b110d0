// The RAID form's Detect: members added in the wrong order, one of them
// ticked absent, are put in order with the level, layout, stripe size and
// start filled in, and Build then shows the datastore's partitions.
#include "steps.h"

#include "jobs/job_flags.h"
#include "shell/app.h"
#include "shell/langpack.h"
#include "shell/outputwnd.h"
#include "shell/raidform.h"
#include "striped_set.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

using ks::test::TempDir;
using shelltest::Desk;
using Item = CKeelstoneCtrlCtrl::Item;

namespace {

// The striped datastore's members.
struct Set {
    TempDir files;
    std::vector<std::string> columns = shelltest::stripedDatastore(files);
};

} // namespace

class RaidDetectTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        ks::jobBusy = false;
        ks::jobCancel = false;
    }

    void detectFillsTheFormReadyForBuild() {
        Set set;
        // Given out of order: columns 2, 0, 3, 1.
        const QStringList given{QString::fromStdString(set.columns[2]), QString::fromStdString(set.columns[0]),
                                QString::fromStdString(set.columns[3]), QString::fromStdString(set.columns[1])};
        Desk desk(given);
        QVERIFY(desk.app);
        CRaidFormDlg *form = desk.form();
        desk.frame().onCommand(32823);
        desk.selectRoots(given);
        desk.tree()->onCommand(32826);
        QCOMPARE(form->members->topLevelItemCount(), 4);
        // Column 3 (given third) is absent.
        form->members->setCheck(form->members->topLevelItem(2), 1);

        QVERIFY(form->detect->isEnabled());
        form->detect->click();
        QVERIFY(QTest::qWaitFor([&] { return form->detectDialog != nullptr; }, 60000));
        QVERIFY(QTest::qWaitFor([] { return !ks::jobBusy.load(); }, 60000));
        CRaidDetectDlg *dialog = form->detectDialog;
        QVERIFY(dialog->list->topLevelItemCount() >= 1);
        QTreeWidgetItem *best = dialog->list->topLevelItem(0);
        QCOMPARE(best->text(1), QString("certain"));
        // Level and layout as the form's lists name them.
        QCOMPARE(best->text(2), form->level->itemText(2));
        QCOMPARE(best->text(3), form->parityLayout->itemText(3));
        QCOMPARE(best->text(4), QString("64 KB"));
        QCOMPARE(best->text(5), QString("1048576"));
        QCOMPARE(best->text(7).split(", ").size(), 4);
        QVERIFY(best->text(7).contains("(absent)"));
        QVERIFY(dialog->evidence->text().contains("VMFS"));
        QVERIFY(QString::fromStdString(desk.frame().log()->rows().back().message).startsWith("RAID detected"));
        dialog->use->click();

        // The members in column order, the absent one still ticked.
        QCOMPARE(form->members->topLevelItem(0)->text(1), given[1]);
        QCOMPARE(form->members->topLevelItem(1)->text(1), given[3]);
        QCOMPARE(form->members->topLevelItem(2)->text(1), given[0]);
        QCOMPARE(form->members->topLevelItem(3)->text(1), given[2]);
        QCOMPARE(form->members->check(form->members->topLevelItem(3)), 1);
        QCOMPARE(form->members->check(form->members->topLevelItem(0)), 0);
        QCOMPARE(form->level->currentIndex(), 2);
        QCOMPARE(form->parityLayout->currentIndex(), 3);
        QCOMPARE(form->stripe->currentText(), QString("64 KB"));
        QCOMPARE(form->memberStart->text(), QString("1048576"));
        ks::LayoutTable truth;
        ks::generateLayout(truth, 4, ks::RaidLevel::RotatingParity, ks::ParityLayout::RightAsymmetric, 0);
        QCOMPARE(form->values().table, truth);

        form->build->click();
        Item *raid = desk.root(QString::fromStdString(form->currentRaid()->displayName));
        QVERIFY(raid);
        bool vmfs = false;
        for (int i = 0; i < raid->childCount(); ++i)
            vmfs = vmfs || raid->child(i)->text(2) == "VMFS";
        QVERIFY(vmfs);
    }

    // Every text of the Detect button and the candidates dialog comes from
    // the language pack: the packs other than English show none of the
    // English pack's texts.
    void detectTextsFollowTheLanguagePack_data() {
        QTest::addColumn<int>("languageByte");
        QTest::newRow("English") << 2;
        QTest::newRow("Traditional Chinese") << 1;
        QTest::newRow("Simplified Chinese") << 0;
    }
    void detectTextsFollowTheLanguagePack() {
        QFETCH(int, languageByte);
        Desk desk({}, languageByte);
        QVERIFY(desk.app);
        const keelstone::LanguagePack &pack = desk.app->pack();
        CRaidFormDlg *form = desk.form();
        QCOMPARE(form->detect->text(), pack.string(20500));
        QCOMPARE(form->detect->toolTip(), pack.string(20501));

        ks::RaidDetection found;
        found.bytesRead = 3u << 20;
        found.window = 1u << 20;
        ks::RaidCandidate candidate;
        candidate.form.level = int(ks::RaidLevel::RotatingParity);
        candidate.form.parityLayout = int(ks::ParityLayout::LeftSymmetric);
        candidate.order = {1, -1, 0};
        candidate.certainty = ks::RaidCertainty::Probable;
        candidate.evidence = {"parity agrees"};
        found.candidates = {candidate};
        std::vector<ks::MemberRow> rows(2);
        rows[0].texts[0] = "/cases/m0.img";
        rows[1].texts[0] = "/cases/m1.img";
        CRaidDetectDlg dialog(pack, found, rows, form);
        QTreeWidgetItem *only = dialog.list->topLevelItem(0);
        QCOMPARE(only->text(1), pack.string(20517));
        QCOMPARE(only->text(2), form->level->itemText(2));
        QCOMPARE(only->text(3), form->parityLayout->itemText(0));
        QCOMPARE(only->text(7), QString("m1.img, %1, m0.img").arg(pack.string(20511)));

        QStringList shown{dialog.windowTitle(), form->detect->text(), form->detect->toolTip(), only->text(1)};
        for (int c = 0; c < dialog.list->columnCount(); ++c)
            shown << dialog.list->headerItem()->text(c);
        for (const QLabel *label : dialog.findChildren<QLabel *>())
            if (!label->text().isEmpty() && label != dialog.evidence)
                shown << label->text();
        for (const QPushButton *button : dialog.findChildren<QPushButton *>())
            shown << button->text();
        QCOMPARE(shown.size(), 4 + 8 + 2 + 2);
        for (const QString &text : shown)
            QVERIFY2(!text.isEmpty(), qPrintable(shown.join('|')));
        if (languageByte != 2) {
            keelstone::LanguagePack english;
            QVERIFY(english.load(QString(KEELSTONE_DESK_DIR) + "/KeelstoneXe.rcc"));
            QStringList englishTexts{"Cancel", "OK"};
            for (int id : english.ids())
                englishTexts << english.string(id);
            for (const QString &text : shown)
                QVERIFY2(!englishTexts.contains(text), qPrintable(text));
        }
    }

    // A candidate whose metadata states the set's size: Build ends the RAID
    // there while the form and members are as the candidate left them.
    void statedSizeHoldsWhileTheFormIsUnchanged() {
        Set set;
        QStringList given;
        for (const std::string &column : set.columns)
            given << QString::fromStdString(column);
        Desk desk(given);
        CRaidFormDlg *form = desk.form();
        desk.frame().onCommand(32823);
        desk.selectRoots(given);
        desk.tree()->onCommand(32826);
        ks::RaidCandidate c;
        c.form.level = int(ks::RaidLevel::RotatingParity);
        c.form.parityLayout = int(ks::ParityLayout::RightAsymmetric);
        c.form.stripeIndex = *ks::stripeIndexOfSize(64 << 10);
        c.form.memberStart = "1048576";
        ks::generateLayout(c.form.table, 4, ks::RaidLevel::RotatingParity, ks::ParityLayout::RightAsymmetric, 0);
        c.order = {0, 1, 2, 3};
        form->applyCandidate(c, form->memberRows());
        form->build->click();
        const std::int64_t full = form->currentRaid()->sizeBytes;
        QVERIFY(full > 8192);

        c.sizeBytes = full - 8192;
        form->applyCandidate(c, form->memberRows());
        form->build->click();
        QCOMPARE(form->currentRaid()->sizeBytes, full - 8192);
        // Another member start: the stated size no longer applies.
        form->memberStart->setText("0");
        form->build->click();
        QVERIFY(form->currentRaid()->sizeBytes > full - 8192);
    }

    void detectNeedsMembersAndReportsNoRaid() {
        TempDir files;
        const QString a = QString::fromStdString(
            ks::test::writeReadOnly(files / "a.bin", ks::test::patternBytes(2 << 20, 1)));
        const QString b = QString::fromStdString(
            ks::test::writeReadOnly(files / "b.bin", ks::test::patternBytes(2 << 20, 2)));
        const QString c = QString::fromStdString(
            ks::test::writeReadOnly(files / "c.bin", ks::test::patternBytes(2 << 20, 3)));
        Desk desk({a, b, c});
        CRaidFormDlg *form = desk.form();
        desk.frame().onCommand(32823);
        form->detect->click();
        QCOMPARE(int(desk.frame().log()->rows().back().level), int(ks::kLogWarning));
        QVERIFY(!form->detectDialog);

        desk.selectRoots({a, b, c});
        desk.tree()->onCommand(32826);
        const ks::RaidForm before = form->values();
        form->detect->click();
        QVERIFY(QTest::qWaitFor([&] { return form->detectDialog != nullptr; }, 60000));
        QVERIFY(QTest::qWaitFor([] { return !ks::jobBusy.load(); }, 60000));
        QCOMPARE(form->detectDialog->list->topLevelItemCount(), 0);
        QVERIFY(!form->detectDialog->use->isEnabled());
        QCOMPARE(QString::fromStdString(desk.frame().log()->rows().back().message), QString("no RAID found"));
        form->detectDialog->reject();
        QCOMPARE(form->values(), before);
    }
};

QTEST_MAIN(RaidDetectTest)
#include "raid_detect_test.moc"
