#include "shell/outputwnd.h"

#include "shell/guithread.h"
#include "shell/langpack.h"
#include "shell/menus.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QThread>
#include <QVBoxLayout>

COutputWnd::COutputWnd(const keelstone::LanguagePack &pack, QWidget *parent)
    : QDockWidget(pack.string(157), parent), pack_(pack) {
    setObjectName("logPane");
    auto *body = new QWidget(this);
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(4, 0, 4, 0);
    errorsOnly_ = new QCheckBox(pack.string(20302), body);
    errorsOnly_->setObjectName("errorsOnly");
    counts_ = new QLabel(body);
    counts_->setObjectName("logCounts");
    bar->addWidget(errorsOnly_);
    bar->addStretch(1);
    bar->addWidget(counts_);
    layout->addLayout(bar);
    list_ = new CKeelstoneCtrlCtrl(body);
    list_->setRootIsDecorated(false);
    list_->setAlternatingRowColors(false);
    list_->setTextElideMode(Qt::ElideRight);
    for (int id : {10062, 10063, 10064})
        list_->insertColumn(pack.string(id));
    list_->header()->setStretchLastSection(true);
    list_->viewport()->installEventFilter(this);
    list_->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(list_, 1);
    setWidget(body);
    connect(errorsOnly_, &QCheckBox::toggled, this, &COutputWnd::applyFilter);
    showCounts();
}

void COutputWnd::post(const ks::LogRecord &record) {
    if (QThread::currentThread() == thread()) {
        flushPending();
        addRows({ks::stampedRow(record)});
        return;
    }
    // The first line of a batch asks for the hand-over; the rest ride along.
    if (pending_.push(record))
        QMetaObject::invokeMethod(this, [this] { flushPending(); }, Qt::QueuedConnection);
}

void COutputWnd::postRow(const ks::LogRow &row) {
    flushPending();
    addRows({row});
}

void COutputWnd::sync() {
    runOnGui(this, [this] { flushPending(); });
}

void COutputWnd::flushPending() const {
    std::vector<ks::LogRow> rows = pending_.take();
    if (!rows.empty())
        addRows(std::move(rows));
}

void COutputWnd::addRows(std::vector<ks::LogRow> rows) const {
    QList<QTreeWidgetItem *> items;
    items.reserve(qsizetype(rows.size()));
    bool errorsOnly = errorsOnly_->isChecked();
    for (ks::LogRow &row : rows) {
        auto *item = new QTreeWidgetItem;
        item->setText(0, QString::fromStdString(row.source));
        item->setText(1, QString::fromStdString(row.time));
        QString message = QString::fromStdString(row.message);
        item->setText(2, message);
        item->setToolTip(2, message);
        if (std::optional<ks::Rgb> colour = ks::levelColour(row.level))
            for (int c = 0; c < 3; ++c)
                item->setForeground(c, QColor(colour->red, colour->green, colour->blue));
        errors_ += row.level == ks::kLogError;
        warnings_ += row.level == ks::kLogWarning;
        items.push_back(item);
        rows_.push_back(std::move(row));
    }
    list_->addTopLevelItems(items);
    if (errorsOnly)
        for (std::size_t i = rows_.size() - rows.size(); i < rows_.size(); ++i)
            list_->topLevelItem(int(i))->setHidden(rows_[i].level != ks::kLogError);
    if (!items.isEmpty())
        list_->scrollToItem(items.back());
    showCounts();
}

void COutputWnd::applyFilter() {
    bool errorsOnly = errorsOnly_->isChecked();
    list_->setUpdatesEnabled(false);
    for (int i = 0; i < list_->topLevelItemCount() && std::size_t(i) < rows_.size(); ++i)
        list_->topLevelItem(i)->setHidden(errorsOnly && rows_[std::size_t(i)].level != ks::kLogError);
    list_->setUpdatesEnabled(true);
    if (list_->topLevelItemCount())
        list_->scrollToBottom();
}

void COutputWnd::showCounts() const {
    counts_->setText(pack_.string(20303).arg(pack_.locale().toString(qulonglong(errors_)), pack_.locale().toString(qulonglong(warnings_))));
}

const std::vector<ks::LogRow> &COutputWnd::rows() const {
    if (QThread::currentThread() == thread())
        flushPending();
    return rows_;
}

void COutputWnd::clearLog() {
    pending_.take();
    list_->deleteAllItems();
    rows_.clear();
    errors_ = warnings_ = 0;
    showCounts();
}

bool COutputWnd::saveLog(const QString &path) const {
    std::string why;
    if (ks::saveLogFile(path.toStdString(), rows(), sources ? sources() : ks::SourceSet(), ks::OutputMode::Replace, &why))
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
    // Source and time as wide as their texts need; the message takes the rest.
    QFontMetrics metrics = list_->fontMetrics();
    int w = list_->viewport()->width();
    int time = metrics.horizontalAdvance("0000-00-00 00:00:00") + 24;
    int source = std::min(std::max(metrics.horizontalAdvance("Open scan information") + 24, w / 8), w / 4);
    list_->setColumnWidthPx(0, source);
    list_->setColumnWidthPx(1, time);
}
