#include "shell/lgdlg.h"

#include "jobs/job_flags.h"
#include "shell/dialogs.h"
#include "shell/langpack.h"
#include "shell/treelist.h"

#include <QCloseEvent>
#include <algorithm>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include <fmt/format.h>

namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

} // namespace

CLgDlg::CLgDlg(const keelstone::LanguagePack &pack, ks::DeviceList &devices, ks::LogSink *log, QWidget *parent)
    : QDialog(parent), devices_(devices), log_(log) {
    setWindowTitle(pack.string(20078));
    tree = new CKeelstoneCtrlCtrl(this);
    tree->setObjectName("lvDevices");
    tree->setImageList(pack.treeImages());
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->setTextElideMode(Qt::ElideMiddle);
    for (int c = 0; c < 5; ++c) {
        tree->insertColumn(pack.string(10000 + c));
        tree->setColumnModify(c, true);
    }
    fillDeviceTree(*tree, devices_, true);

    extents = new CKeelstoneCtrlCtrl(this);
    extents->setObjectName("lvExtents");
    extents->setRootIsDecorated(false);
    extents->setSelectionMode(QAbstractItemView::SingleSelection);
    extents->setTextElideMode(Qt::ElideMiddle);
    for (const char *title : {"Device", "Startpos", "First segment", "Last segment", "UUID", "Size"})
        extents->insertColumn(title);
    extents->header()->setStretchLastSection(false);
    extents->viewport()->installEventFilter(this);
    tree->viewport()->installEventFilter(this);

    auto *split = new QSplitter(Qt::Horizontal, this);
    split->addWidget(tree);
    split->addWidget(extents);
    split->setChildrenCollapsible(false);
    split->setSizes({480, 520});

    add = new QPushButton(pack.string(20079), this);
    buildButton = new QPushButton(pack.string(20075), this);
    cancel = new QPushButton(pack.string(20081), this);
    buildButton->setDefault(true);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(add);
    buttons->addStretch(1);
    buttons->addWidget(buildButton);
    buttons->addWidget(cancel);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(split, 1);
    layout->addLayout(buttons);

    connect(add, &QPushButton::clicked, this, &CLgDlg::addExtent);
    connect(buildButton, &QPushButton::clicked, this, &CLgDlg::buildLogicalVolume);
    connect(cancel, &QPushButton::clicked, this, &CLgDlg::reject);
    connect(tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *item) {
        if (item && item->parent())
            addExtent();
    });
    resize(1000, 460);
}

bool CLgDlg::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::Resize) {
        if (watched == extents->viewport()) {
            // A quarter and two eighths, widened to show their titles; the
            // device path takes the rest.
            const int w = extents->viewport()->width();
            const int parts[] = {4, 8, 8};
            int used = 0;
            for (int c = 1; c < 4; ++c) {
                const int width = std::max(w / parts[c - 1], extents->header()->sectionSizeHint(c) + 8);
                extents->setColumnWidthPx(c, width);
                used += width;
            }
            extents->setColumnWidthPx(0, std::max(w - used, w / 3));
            extents->setColumnWidthPx(4, 0);
            extents->setColumnWidthPx(5, 0);
        } else if (watched == tree->viewport()) {
            const int w = tree->viewport()->width();
            tree->setColumnWidthPx(0, w * 3 / 10);
            for (int c = 1; c < 5; ++c)
                tree->setColumnWidthPx(c, w * 7 / 40);
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CLgDlg::addExtent() {
    CKeelstoneCtrlCtrl::Item *item = tree->selectedItem();
    CKeelstoneCtrlCtrl::Item *parent = tree->parentItem(item);
    const std::string device = parent ? parent->text(0).toStdString() : std::string();
    const std::string partition = parent ? item->text(0).toStdString() : std::string();
    if (list_.add(devices_, device, partition, log_) != ks::AddExtentResult::Added)
        return;
    const ks::ExtentRow &row = list_.rows().back();
    CKeelstoneCtrlCtrl::Item *shown = extents->insertItem(q(row.device));
    const std::string texts[] = {fmt::format("{}", row.startPos), fmt::format("{}", row.firstSegment),
                                 fmt::format("{}", row.lastSegment), row.uuid, fmt::format("{}", row.size)};
    for (int c = 1; c < 6; ++c)
        extents->setItemText(shown, c, q(texts[c - 1]));
    shown->setToolTip(0, shown->text(0));
}

void CLgDlg::buildLogicalVolume() {
    ks::jobCancel = false;
    built_ = ks::buildLogicalVolume(list_.rows(), devices_, log_);
    if (built_)
        accept();
}

void CLgDlg::reject() {
    ks::jobCancel = true;
    QDialog::reject();
}

void CLgDlg::closeEvent(QCloseEvent *event) {
    ks::jobCancel = true;
    QDialog::closeEvent(event);
}
