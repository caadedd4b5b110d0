// What the window tests do to the window and wait for: clicks on tree and
// list items, the end of the running job, the log's messages.
#pragma once

#include "fixture.h"

#include "jobs/job_flags.h"
#include "shell/app.h"
#include "shell/outputwnd.h"
#include "shell/raidform.h"
#include "shell/treelist.h"

#include <QHeaderView>
#include <QStringList>
#include <QTest>

#include <memory>

namespace shelltest {

// Until no job runs (a ceiling for a hang, not a timing claim).
inline bool waitForIdle() {
    return QTest::qWaitFor([] { return !ks::jobBusy.load(); }, 60000);
}

inline void click(CKeelstoneCtrlCtrl *tree, CKeelstoneCtrlCtrl::Item *item) {
    tree->scrollToItem(item);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
}

// A click first: item views ignore a double-click event alone.
inline void doubleClick(CKeelstoneCtrlCtrl *tree, CKeelstoneCtrlCtrl::Item *item) {
    tree->scrollToItem(item);
    QPoint at = tree->visualItemRect(item).center();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
}

// A click on a column header (two clicks in a row are two clicks: events
// sent to a widget make no double-click).
inline void clickHeader(CKeelstoneCtrlCtrl *list, int column) {
    QHeaderView *header = list->header();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, 5));
}

// The names of a list's rows, sorted.
inline QStringList names(CKeelstoneCtrlCtrl *list) {
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        out << list->topLevelItem(i)->text(0);
    out.sort();
    return out;
}

inline QStringList messagesOf(const COutputWnd &log) {
    QStringList out;
    for (const ks::LogRow &row : log.rows())
        out << QString::fromStdString(row.message);
    return out;
}

// The program over images and no disks (English unless the language byte
// says otherwise), and what the device tab and the RAID form tests ask of it.
struct Desk {
    explicit Desk(const QStringList &images, int languageByte = 2)
        : app(CKeelstoneApp::start(programFolder(dir, languageByte), images, [](ks::DeviceList &, ks::LogSink *) {})) {}
    ks::test::TempDir dir;
    std::unique_ptr<CKeelstoneApp> app;
    CMainFrame &frame() { return app->frame(); }
    CRaidFormDlg *form() { return frame().raidFormDlg(); }
    CKeelstoneLeftTreeCtrl *tree() { return frame().deviceTab()->left; }
    ks::LogRow lastRow() { return frame().log()->rows().back(); }
    QString string(int id) { return frame().pack().string(id); }
    CKeelstoneCtrlCtrl::Item *root(const QString &name) {
        for (int i = 0; i < tree()->topLevelItemCount(); ++i)
            if (tree()->topLevelItem(i)->text(0) == name)
                return tree()->topLevelItem(i);
        return nullptr;
    }
    // "name:size" of each child of a top-level item.
    QStringList children(const QString &name) {
        QStringList out;
        CKeelstoneCtrlCtrl::Item *item = root(name);
        for (int i = 0; item && i < item->childCount(); ++i)
            out << item->child(i)->text(0) + ":" + item->child(i)->text(2);
        return out;
    }
    void selectRoots(const QStringList &names) {
        tree()->clearSelection();
        for (const QString &name : names)
            root(name)->setSelected(true);
    }
};

} // namespace shelltest
