// What the window tests do to the window and wait for: clicks on tree and
// list items, the end of the running job, the log's messages.
#pragma once

#include "fixture.h"

#include "jobs/job_flags.h"
#include "shell/outputwnd.h"
#include "shell/treelist.h"

#include <QHeaderView>
#include <QStringList>
#include <QTest>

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

} // namespace shelltest
