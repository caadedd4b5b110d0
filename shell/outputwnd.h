// The log pane: one coloured line per posted record, clear and save.
#pragma once

#include "base/log.h"
#include "storage/output.h"
#include "shell/treelist.h"

#include <QDockWidget>

#include <functional>
#include <vector>

namespace keelstone {
class LanguagePack;
}

class COutputWnd : public QDockWidget, public ks::LogSink {
    Q_OBJECT
public:
    COutputWnd(const keelstone::LanguagePack &pack, QWidget *parent);

    // Any thread: the line is in the list when post() returns.
    void post(const ks::LogRecord &record) override;

    void clearLog();
    // Saves through the output door: never onto an open source; an existing
    // file is replaced (the save dialog asked).
    bool saveLog(const QString &path) const;
    // The files the program reads, for the check above.
    std::function<ks::SourceSet()> sources;
    // Asks for a file name, then saves (command 32846).
    void saveLogAs();
    const std::vector<ks::LogRow> &rows() const { return rows_; }
    CKeelstoneCtrlCtrl *list() const { return list_; }
    // Context menu of the list (menu 333), shown when a line is selected.
    QMenu *contextMenuAt(const QPoint &viewportPoint);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void addLine(const ks::LogRecord &record);
    void fitColumns();

    const keelstone::LanguagePack &pack_;
    CKeelstoneCtrlCtrl *list_;
    std::vector<ks::LogRow> rows_;
};
