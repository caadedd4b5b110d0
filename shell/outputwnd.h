// The log pane: one coloured line per posted record, an errors-only filter
// with the counts of errors and warnings, clear and save.
#pragma once

#include "base/log.h"
#include "storage/output.h"
#include "shell/treelist.h"

#include <QDockWidget>

#include <functional>
#include <vector>

class QCheckBox;
class QLabel;

namespace keelstone {
class LanguagePack;
}

class COutputWnd : public QDockWidget, public ks::LogSink {
    Q_OBJECT
public:
    COutputWnd(const keelstone::LanguagePack &pack, QWidget *parent);

    // Any thread. On the pane's thread the line is shown at once; a worker
    // hands lines over in batches without waiting (sync() waits for them).
    void post(const ks::LogRecord &record) override;
    // A line posted earlier, with the time it was posted.
    void postRow(const ks::LogRow &row);
    // From a worker: returns once every line it posted is shown.
    void sync();

    void clearLog();
    // Saves through the output door: never onto an open source; an existing
    // file is replaced (the save dialog asked).
    bool saveLog(const QString &path) const;
    // The files the program reads, for the check above.
    std::function<ks::SourceSet()> sources;
    // Asks for a file name, then saves (command 32846).
    void saveLogAs();
    // Every line so far, including those still on their way to the list.
    const std::vector<ks::LogRow> &rows() const;
    CKeelstoneCtrlCtrl *list() const { return list_; }
    QCheckBox *errorsOnly() const { return errorsOnly_; }
    QLabel *counts() const { return counts_; }
    // Context menu of the list (menu 333), shown when a line is selected.
    QMenu *contextMenuAt(const QPoint &viewportPoint);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void flushPending() const;
    void addRows(std::vector<ks::LogRow> rows) const;
    void applyFilter();
    void showCounts() const;
    void fitColumns();

    const keelstone::LanguagePack &pack_;
    CKeelstoneCtrlCtrl *list_;
    QCheckBox *errorsOnly_;
    QLabel *counts_;
    mutable ks::LogQueue pending_;
    mutable std::vector<ks::LogRow> rows_;
    mutable std::size_t errors_ = 0, warnings_ = 0;
};
