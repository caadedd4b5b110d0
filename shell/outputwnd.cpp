#include "shell/outputwnd.h"

#include "base/format.h"
#include "shell/guithread.h"
#include "shell/langpack.h"
#include "shell/menus.h"

#include <QContextMenuEvent>
#include <QFileDialog>
#include <QHeaderView>

#include <chrono>

COutputWnd::COutputWnd(const keelstone::LanguagePack &pack, QWidget *parent)
    : QDockWidget(pack.string(157), parent), pack_(pack), list_(new CKeelstoneCtrlCtrl(this)) {
    setObjectName("logPane");
    list_->setRootIsDecorated(false);
    list_->setAlternatingRowColors(false);
    for (int id : {10062, 10063, 10064})
        list_->insertColumn(pack.string(id));
    list_->viewport()->installEventFilter(this);
    list_->setContextMenuPolicy(Qt::NoContextMenu);
    setWidget(list_);
}

void COutputWnd::post(const ks::LogRecord &record) {
    ks::LogRecord copy = record;
    runOnGui(this, [this, copy] { addLine(copy); });
}

void COutputWnd::addLine(const ks::LogRecord &record) {
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    ks::LogRow row{record.source, ks::FormatLocalTime(now), record.message, record.level};
    auto *item = list_->insertItem(QString::fromStdString(row.source));
    list_->setItemText(item, 1, QString::fromStdString(row.time));
    list_->setItemText(item, 2, QString::fromStdString(row.message));
    if (std::optional<ks::Rgb> colour = ks::levelColour(record.level))
        list_->setItemTextColor(item, QColor(colour->red, colour->green, colour->blue));
    list_->scrollToItem(item);
    rows_.push_back(std::move(row));
}

void COutputWnd::clearLog() {
    list_->deleteAllItems();
    rows_.clear();
}

bool COutputWnd::saveLog(const QString &path) const {
    std::string why;
    if (ks::saveLogFile(path.toStdString(), rows_, sources ? sources() : ks::SourceSet(), ks::OutputMode::Replace, &why))
        return true;
    ks::PostLog(const_cast<COutputWnd *>(this), "error", "Save log: " + path.toStdString() + " is not written: " + why,
                ks::kLogError);
    return false;
}

void COutputWnd::saveLogAs() {
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix("log");
    dialog.selectFile("keelstone");
    dialog.setNameFilters({"Log Files (*.log)", "All Files (*)"});
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    saveLog(dialog.selectedFiles().front());
}

QMenu *COutputWnd::contextMenuAt(const QPoint &point) {
    if (list_->selectedItemsInOrder().empty())
        return nullptr;
    QMenu *menu = keelstone::buildPopup(pack_, 333, this, [this](int command) {
        if (command == 32844)
            clearLog();
        else if (command == 32846)
            saveLogAs();
    });
    menu->popup(list_->viewport()->mapToGlobal(point));
    return menu;
}

bool COutputWnd::eventFilter(QObject *watched, QEvent *event) {
    if (watched == list_->viewport() && event->type() == QEvent::Resize)
        fitColumns();
    if (watched == list_->viewport() && event->type() == QEvent::ContextMenu) {
        contextMenuAt(static_cast<QContextMenuEvent *>(event)->pos());
        return true;
    }
    return QDockWidget::eventFilter(watched, event);
}

void COutputWnd::resizeEvent(QResizeEvent *event) {
    QDockWidget::resizeEvent(event);
    fitColumns();
}

void COutputWnd::fitColumns() {
    int w = list_->viewport()->width();
    list_->setColumnWidthPx(0, w / 4);
    list_->setColumnWidthPx(1, w / 4);
    list_->setColumnWidthPx(2, w / 2);
}
