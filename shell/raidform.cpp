#include "shell/raidform.h"

#include "jobs/job.h"
#include "jobs/raid_detection.h"
#include "raid/layout_file.h"
#include "shell/langpack.h"
#include "shell/mainframe.h"
#include "shell/menus.h"
#include "shell/messages.h"

#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QTreeWidget>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

const QColor kParityFill(228, 175, 103);
const QColor kGridLine(208, 208, 208);

} // namespace

// ---------------------------------------------------------------- cell editor

CItemEdit::CItemEdit(QWidget *parent) : QLineEdit(parent) {
    setContextMenuPolicy(Qt::NoContextMenu);
    setDragEnabled(false);
    setAcceptDrops(false);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setFrame(false);
}

void CItemEdit::keyPressEvent(QKeyEvent *event) {
    const QString typed = event->text();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        QLineEdit::keyPressEvent(event);
        return;
    default: break;
    }
    // Every typed character, paste and backspace included, goes through the
    // cell rule; keys without text (arrows, Home) only move the cursor.
    if (typed.isEmpty()) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    event->accept();
    const QChar key = typed.front();
    if (key.unicode() > 0x7F)
        return;
    // The text shown when editing starts is selected: a key replaces it.
    QString content = text();
    if (hasSelectedText())
        content.remove(selectionStart(), selectedText().size());
    setText(q(ks::typeIntoCell(content.toStdString(), char(key.unicode()))));
}

// ---------------------------------------------------------------- grid delegate

CGridDelegate::CGridDelegate(CKeelstoneCtrlCtrl *view, bool editable)
    : QStyledItemDelegate(view), view_(view), editable_(editable) {}

void CGridDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    QStyleOptionViewItem shown = option;
    shown.state &= ~QStyle::State_HasFocus;
    if (editable_ && index.data().toString() == "P") {
        bool selected = shown.state & QStyle::State_Selected;
        painter->fillRect(option.rect, selected ? kParityFill.darker(125) : kParityFill);
        shown.state &= ~QStyle::State_Selected;
    }
    shown.textElideMode = Qt::ElideRight;
    shown.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    QStyledItemDelegate::paint(painter, shown, index);
    painter->save();
    painter->setPen(kGridLine);
    painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    auto *grid = qobject_cast<CEditListCtrl *>(view_);
    if (grid && index.row() == grid->currentRow() && index.column() == grid->currentCol()) {
        painter->setPen(QPen(option.palette.color(QPalette::Text), 1, Qt::DotLine));
        painter->drawRect(option.rect.adjusted(1, 1, -2, -2));
    }
    painter->restore();
}

QWidget *CGridDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &) const {
    return editable_ ? new CItemEdit(parent) : nullptr;
}

void CGridDelegate::setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const {
    auto *edit = qobject_cast<CItemEdit *>(editor);
    if (edit && !edit->text().isEmpty())
        model->setData(index, edit->text());
}

void CGridDelegate::updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                                         const QModelIndex &) const {
    editor->setGeometry(option.rect.adjusted(4, 0, 0, 0));
}

// ---------------------------------------------------------------- layout table

CEditListCtrl::CEditListCtrl(QWidget *parent) : CKeelstoneCtrlCtrl(parent) {
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    setItemDelegate(new CGridDelegate(this, true));
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setDefaultAlignment(Qt::AlignCenter);
    setUniformRowHeights(true);
    setColumnCount(0);
}

void CEditListCtrl::showTable(const ks::LayoutTable &table) {
    deleteAllItems();
    row_ = column_ = -1;
    const int columns = int(table.columns);
    if (columns > 0) {
        setColumnCount(columns);
        QStringList titles;
        for (int c = 0; c < columns; ++c)
            titles << QString::number(c);
        setHeaderLabels(titles);
    }
    QList<QTreeWidgetItem *> items;
    for (const std::vector<std::string> &row : table.rows) {
        auto *item = new QTreeWidgetItem;
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        for (std::size_t c = 0; c < row.size() && int(c) < columnCount(); ++c)
            item->setText(int(c), q(row[c]));
        items << item;
    }
    addTopLevelItems(items);
    fitColumns();
}

ks::LayoutTable CEditListCtrl::table() const {
    ks::LayoutTable table;
    table.columns = std::size_t(columnCount());
    for (int r = 0; r < topLevelItemCount(); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < columnCount(); ++c)
            row.push_back(topLevelItem(r)->text(c).toStdString());
        table.rows.push_back(std::move(row));
    }
    return table;
}

CItemEdit *CEditListCtrl::editCell(int row, int column) {
    Item *item = row >= 0 && row < topLevelItemCount() ? topLevelItem(row) : nullptr;
    if (!item || column < 0 || column >= columnCount())
        return nullptr;
    row_ = row;
    column_ = column;
    setCurrentItem(item, column);
    editItem(item, column);
    return qobject_cast<CItemEdit *>(indexWidget(indexFromItem(item, column)));
}

void CEditListCtrl::mousePressEvent(QMouseEvent *event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    const bool again = index.isValid() && index.row() == row_ && index.column() == column_;
    CKeelstoneCtrlCtrl::mousePressEvent(event);
    if (event->button() != Qt::LeftButton || !index.isValid())
        return;
    if (again) {
        editCell(index.row(), index.column());
        return;
    }
    row_ = index.row();
    column_ = index.column();
    viewport()->update();
}

void CEditListCtrl::mouseDoubleClickEvent(QMouseEvent *event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid())
        editCell(index.row(), index.column());
    else
        CKeelstoneCtrlCtrl::mouseDoubleClickEvent(event);
}

void CEditListCtrl::closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint) {
    CKeelstoneCtrlCtrl::closeEditor(editor, hint);
    row_ = column_ = -1;
    viewport()->update();
}

void CEditListCtrl::focusOutEvent(QFocusEvent *event) {
    CKeelstoneCtrlCtrl::focusOutEvent(event);
    if (state() != QAbstractItemView::EditingState && !viewport()->rect().contains(viewport()->mapFromGlobal(QCursor::pos()))) {
        row_ = column_ = -1;
        viewport()->update();
    }
}

void CEditListCtrl::resizeEvent(QResizeEvent *event) {
    CKeelstoneCtrlCtrl::resizeEvent(event);
    fitColumns();
}

void CEditListCtrl::fitColumns() {
    const int columns = columnCount();
    if (columns <= 0)
        return;
    const int w = viewport()->width();
    for (int c = 0; c < columns; ++c)
        setColumnWidthPx(c, std::max(w / columns, 24));
}

// ---------------------------------------------------------------- the form

CRaidFormDlg::CRaidFormDlg(CMainFrame &frame, QWidget *parent) : QWidget(parent), frame_(frame) {
    setObjectName("raidForm");
    const keelstone::LanguagePack &pack = frame.pack();

    members = new CKeelstoneCtrlCtrl(this);
    members->setObjectName("raidMembers");
    members->setRootIsDecorated(false);
    members->setTickBoxes(true);
    members->setSelectionMode(QAbstractItemView::ExtendedSelection);
    members->setItemDelegate(new CGridDelegate(members, false));
    members->setTextElideMode(Qt::ElideMiddle);
    for (int c = 0; c < 5; ++c)
        members->insertColumn(pack.string(10048 + c));
    members->header()->setStretchLastSection(false);
    members->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(members, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        memberMenuAt(members->viewport()->mapFrom(members, at));
    });
    members->viewport()->installEventFilter(this);

    grid = new CEditListCtrl(this);
    grid->setObjectName("raidLayout");

    auto *parameters = new QWidget(this);
    auto *form = new QVBoxLayout(parameters);
    form->setContentsMargins(10, 4, 10, 4);
    form->setSpacing(2);
    level = new QComboBox(parameters);
    for (int id = 10053; id <= 10057; ++id)
        level->addItem(pack.string(id));
    parityLayout = new QComboBox(parameters);
    for (int id = 10058; id <= 10061; ++id)
        parityLayout->addItem(pack.string(id));
    stripe = new QComboBox(parameters);
    for (int i = 0; i < ks::kStripeSizeCount; ++i)
        stripe->addItem(q(ks::stripeSizeText(i)));
    stripe->setCurrentIndex(ks::kDefaultStripeIndex);
    memberStart = new QLineEdit("0", parameters);
    parityDelay = new QLineEdit("16", parameters);
    const std::pair<int, QWidget *> rows[] = {
        {20070, level}, {20071, parityLayout}, {20072, stripe}, {20073, memberStart}, {20074, parityDelay}};
    for (const auto &[text, control] : rows) {
        auto *label = new QLabel(pack.string(text), parameters);
        label->setBuddy(control);
        form->addWidget(label);
        form->addWidget(control);
        form->addSpacing(4);
    }
    form->addStretch(1);

    auto *lower = new QSplitter(Qt::Horizontal, this);
    lower->addWidget(grid);
    lower->addWidget(parameters);
    lower->setChildrenCollapsible(false);
    lower->setStretchFactor(0, 1);
    lower->setStretchFactor(1, 1);
    auto *rowsSplit = new QSplitter(Qt::Vertical, this);
    rowsSplit->addWidget(members);
    rowsSplit->addWidget(lower);
    rowsSplit->setChildrenCollapsible(false);
    rowsSplit->setStretchFactor(0, 1);
    rowsSplit->setStretchFactor(1, 1);
    // Half the height for the members, half the width for the table:
    // proportional sizes keep the halves whatever the first size is.
    rowsSplit->setSizes({1000, 1000});
    lower->setSizes({1000, 1000});
    members->setMinimumHeight(90);

    build = new QPushButton(pack.string(20075), this);
    detect = new QPushButton(pack.string(20500), this);
    detect->setObjectName("raidDetect");
    detect->setToolTip(pack.string(20501));
    save = new QPushButton(pack.string(20076), this);
    load = new QPushButton(pack.string(20077), this);
    auto *band = new QHBoxLayout;
    band->setContentsMargins(0, 6, 0, 6);
    // Equal gaps before, between and after the buttons.
    band->addStretch(1);
    for (QPushButton *button : {build, detect, save, load}) {
        band->addWidget(button, 0, Qt::AlignBottom);
        band->addStretch(1);
    }
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(rowsSplit, 1);
    outer->addLayout(band);

    connect(level, &QComboBox::currentIndexChanged, this, &CRaidFormDlg::regenerate);
    connect(parityLayout, &QComboBox::currentIndexChanged, this, &CRaidFormDlg::regenerate);
    connect(parityDelay, &QLineEdit::textChanged, this, &CRaidFormDlg::regenerate);
    connect(build, &QPushButton::clicked, this, &CRaidFormDlg::onBuild);
    connect(detect, &QPushButton::clicked, this, &CRaidFormDlg::onDetect);
    connect(save, &QPushButton::clicked, this, &CRaidFormDlg::onSave);
    connect(load, &QPushButton::clicked, this, &CRaidFormDlg::onLoad);
}

bool CRaidFormDlg::eventFilter(QObject *watched, QEvent *event) {
    if (watched == members->viewport() && event->type() == QEvent::Resize) {
        const int w = members->viewport()->width();
        members->setColumnWidthPx(0, w / 2);
        for (int c = 1; c < 5; ++c)
            members->setColumnWidthPx(c, w / 8);
    }
    return QWidget::eventFilter(watched, event);
}

void CRaidFormDlg::startNewRaid(ks::Device *raid) {
    current_ = nullptr;
    setEnabled(true);
    members->deleteAllItems();
    current_ = raid;
}

void CRaidFormDlg::addMember(const ks::Device &device) {
    ks::MemberRow row = ks::memberRowOf(device);
    CKeelstoneCtrlCtrl::Item *item = members->insertItem(q(row.texts[0]));
    for (int c = 1; c < 5; ++c)
        members->setItemText(item, c, q(row.texts[std::size_t(c)]));
    item->setToolTip(0, item->text(0));
    item->setToolTip(1, item->text(1));
    members->setCheck(item, 0);
}

std::vector<ks::MemberRow> CRaidFormDlg::memberRows() const {
    std::vector<ks::MemberRow> rows;
    for (int i = 0; i < members->topLevelItemCount(); ++i) {
        const CKeelstoneCtrlCtrl::Item *item = members->topLevelItem(i);
        ks::MemberRow row;
        for (int c = 0; c < 5; ++c)
            row.texts[std::size_t(c)] = item->text(c).toStdString();
        row.missing = members->check(item) == 1;
        rows.push_back(std::move(row));
    }
    return rows;
}

ks::RaidForm CRaidFormDlg::values() const {
    ks::RaidForm form;
    form.level = level->currentIndex();
    form.parityLayout = parityLayout->currentIndex();
    form.stripeIndex = stripe->currentIndex();
    form.memberStart = memberStart->text().toStdString();
    form.parityDelay = parityDelay->text().toStdString();
    form.table = grid->table();
    return form;
}

void CRaidFormDlg::showValues(const ks::RaidForm &form) {
    const QSignalBlocker a(level), b(parityLayout), c(stripe), d(parityDelay);
    if (form.level >= 0 && form.level < level->count())
        level->setCurrentIndex(form.level);
    if (form.parityLayout >= 0 && form.parityLayout < parityLayout->count())
        parityLayout->setCurrentIndex(form.parityLayout);
    if (form.stripeIndex >= 0 && form.stripeIndex < stripe->count())
        stripe->setCurrentIndex(form.stripeIndex);
    memberStart->setText(q(form.memberStart));
    parityDelay->setText(q(form.parityDelay));
    grid->showTable(form.table);
}

void CRaidFormDlg::regenerate() {
    ks::RaidForm form = values();
    if (ks::regenerateLayout(form, std::size_t(members->topLevelItemCount())))
        grid->showTable(form.table);
}

void CRaidFormDlg::onBuild() {
    ks::LogSink *sink = frame_.sink();
    if (!current_) {
        ks::PostLogFixed(sink, "error", 1, ks::kLogError);
        return;
    }
    if (ks::refuseWhenBusy(sink))
        return;
    build->setEnabled(false);
    // Volume tabs of this RAID hold its partitions, which the build replaces.
    for (int i = frame_.tabs()->count() - 1; i > 0; --i) {
        CChildFrame *tab = frame_.tab(i);
        if (tab && tab->left->volumeDevice() == current_)
            frame_.closeVolumeTab(i);
    }
    const std::vector<ks::MemberRow> rows = memberRows();
    const ks::RaidForm form = values();
    const bool stated = stated_.sizeBytes > 0 && form == stated_.form && rows == stated_.rows;
    ks::buildRaidFromForm(*current_, rows, form, sink, stated ? stated_.sizeBytes : 0);
    refreshTree();
    build->setEnabled(true);
}

void CRaidFormDlg::onDetect() {
    ks::LogSink *sink = frame_.sink();
    const std::vector<ks::MemberRow> rows = memberRows();
    if (rows.size() < 2) {
        ks::PostLog(sink, "warning", "RAID detection: add the members first (at least two; tick a row for an "
                                     "absent member)", ks::kLogWarning);
        return;
    }
    CKeelstoneLeftTreeCtrl *tree = frame_.deviceTab() ? frame_.deviceTab()->left : nullptr;
    if (!tree || ks::refuseWhenBusy(sink))
        return;
    auto found = std::make_shared<ks::RaidDetection>();
    const std::vector<ks::RaidMemberInput> inputs = ks::memberInputs(rows);
    detect->setEnabled(false);
    QPointer<CRaidFormDlg> self(this);
    tree->startJob("Detect RAID", "RAID detection",
                   QString("RAID detection: %1 members,please wait...").arg(rows.size()),
                   [found, inputs, sink, self, rows, progress = tree->jobProgress()] {
                       *found = ks::runRaidDetection(inputs, progress, sink);
                       QMetaObject::invokeMethod(
                           self.data(),
                           [self, found, rows] {
                               if (!self)
                                   return;
                               self->detect->setEnabled(true);
                               self->showDetection(*found, rows);
                           },
                           Qt::QueuedConnection);
                   },
                   [found] { return q(ks::raidDetectionEndLine(*found)); });
}

void CRaidFormDlg::showDetection(const ks::RaidDetection &found, const std::vector<ks::MemberRow> &rows) {
    if (found.canceled)
        return;
    if (detectDialog)
        detectDialog->deleteLater();
    detectDialog = new CRaidDetectDlg(frame_.pack(), found, rows, this);
    detectDialog->setAttribute(Qt::WA_DeleteOnClose);
    CRaidDetectDlg *dialog = detectDialog;
    connect(dialog, &QObject::destroyed, this, [this, dialog] {
        if (detectDialog == dialog)
            detectDialog = nullptr;
    });
    connect(dialog, &QDialog::accepted, this, [this, dialog, found, rows] {
        const int index = dialog->chosen();
        if (index >= 0 && std::size_t(index) < found.candidates.size())
            applyCandidate(found.candidates[std::size_t(index)], rows);
    });
    dialog->open();
}

void CRaidFormDlg::applyCandidate(const ks::RaidCandidate &candidate, const std::vector<ks::MemberRow> &rows) {
    const std::vector<ks::MemberRow> ordered = ks::orderedMemberRows(candidate, rows);
    members->deleteAllItems();
    for (const ks::MemberRow &row : ordered) {
        CKeelstoneCtrlCtrl::Item *item = members->insertItem(q(row.texts[0]));
        for (int c = 1; c < 5; ++c)
            members->setItemText(item, c, q(row.texts[std::size_t(c)]));
        item->setToolTip(0, item->text(0));
        item->setToolTip(1, item->text(1));
        members->setCheck(item, row.missing ? 1 : 0);
    }
    showValues(candidate.form);
    stated_ = {candidate.sizeBytes, values(), memberRows()};
    ks::PostLog(frame_.sink(), "info",
                "RAID detection: the form holds " + ks::describeCandidate(candidate, false) +
                    " with the members in column order" + (candidate.absentColumn >= 0 ? " (absent one ticked)" : "") +
                    "; press Build",
                ks::kLogInfo);
}

void CRaidFormDlg::refreshTree() {
    CKeelstoneLeftTreeCtrl *tree = frame_.deviceTab() ? frame_.deviceTab()->left : nullptr;
    if (!tree || !current_)
        return;
    tree->rebuildDeviceTree();
    tree->selectDevice(*current_);
}

void CRaidFormDlg::onSave() {
    ks::RaidForm form = values();
    if (form.table.columns == 0)
        return;
    keelstone::FileRequest request;
    request.kind = keelstone::FileRequest::Save;
    request.defaultSuffix = "ksd";
    request.defaultName = q(ks::layoutFileStamp(QDateTime::currentSecsSinceEpoch()));
    request.filters = QStringList{"KSD files(*.ksd)", "All files(*.*)"};
    const QString path = keelstone::askFileName(this, request);
    if (path.isEmpty())
        return;
    std::string why;
    if (!ks::saveLayoutFile(path.toStdString(), form, ks::sourceSetOf(frame_.deviceList), ks::OutputMode::Replace, &why))
        ks::PostLog(frame_.sink(), "error", "Save layout: " + path.toStdString() + " could not be written: " + why,
                    ks::kLogError);
}

void CRaidFormDlg::onLoad() {
    keelstone::FileRequest request;
    request.kind = keelstone::FileRequest::Open;
    request.defaultSuffix = "ksd";
    request.filters = QStringList{"KSD files(*.ksd)", "All files(*.*)"};
    const QString path = keelstone::askFileName(this, request);
    if (path.isEmpty())
        return;
    ks::RaidForm form = values();
    if (!ks::loadLayoutFile(path.toStdString(), form))
        ks::PostLog(frame_.sink(), "warning", "Load layout: " + path.toStdString() + " holds no complete layout",
                    ks::kLogWarning);
    showValues(form);
}

QMenu *CRaidFormDlg::memberMenuAt(const QPoint &viewportPoint) {
    if (members->selectedItems().isEmpty())
        return nullptr;
    QMenu *menu = keelstone::buildPopup(frame_.pack(), 329, this, [this](int c) { onMemberCommand(c); });
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(members->viewport()->mapToGlobal(viewportPoint));
    return menu;
}

void CRaidFormDlg::onMemberCommand(int command) {
    std::vector<CKeelstoneCtrlCtrl::Item *> selected = members->selectedItemsInOrder();
    if (selected.empty())
        return;
    if (command == 32818) {
        for (auto it = selected.rbegin(); it != selected.rend(); ++it)
            members->deleteItem(*it);
        return;
    }
    if (command != 32819 && command != 32821)
        return;
    const int row = members->indexOfTopLevelItem(selected.front());
    const int other = command == 32819 ? row - 1 : row + 1;
    if (row < 0 || other < 0 || other >= members->topLevelItemCount())
        return;
    CKeelstoneCtrlCtrl::Item *a = members->topLevelItem(row), *b = members->topLevelItem(other);
    for (int c = 0; c < 5; ++c) {
        const QString text = a->text(c);
        a->setText(c, b->text(c));
        b->setText(c, text);
        const QString tip = a->toolTip(c);
        a->setToolTip(c, b->toolTip(c));
        b->setToolTip(c, tip);
    }
}

// ---------------------------------------------------------------- detection results

CRaidDetectDlg::CRaidDetectDlg(const keelstone::LanguagePack &pack, const ks::RaidDetection &found,
                               const std::vector<ks::MemberRow> &rows, QWidget *parent)
    : QDialog(parent), found_(found) {
    setObjectName("raidDetectDialog");
    setWindowTitle(pack.string(20502));
    list = new QTreeWidget(this);
    list->setObjectName("raidCandidates");
    list->setRootIsDecorated(false);
    list->setAlternatingRowColors(true);
    QStringList titles;
    for (int id = 20503; id <= 20510; ++id)
        titles << pack.string(id);
    list->setHeaderLabels(titles);
    for (std::size_t i = 0; i < found.candidates.size(); ++i) {
        const ks::RaidCandidate &c = found.candidates[i];
        QStringList order, full;
        for (int slot : c.order) {
            const bool absent = slot < 0 || std::size_t(slot) >= rows.size();
            const QString name = absent ? pack.string(20511) : q(rows[std::size_t(slot)].texts[0]);
            full << name;
            // Image members are shown by file name; the tooltip has the paths.
            order << (name.contains('/') ? name.section('/', -1) : name);
        }
        const bool delayed = c.form.level == int(ks::RaidLevel::DelayedParity);
        const bool layoutUsed = c.form.level >= int(ks::RaidLevel::RotatingParity);
        // Level and layout in the words of the form's lists the candidate
        // fills.
        auto *item = new QTreeWidgetItem(
            list, {QString::number(i + 1), pack.string(20516 + int(c.certainty)), pack.string(10053 + c.form.level),
                   layoutUsed ? pack.string(10058 + c.form.parityLayout) : "",
                   q(ks::stripeSizeText(c.form.stripeIndex)), q(c.form.memberStart),
                   delayed ? q(c.form.parityDelay) : "", order.join(", ")});
        item->setToolTip(7, full.join("\n"));
    }
    // Wide enough for every column, the member order included, within the
    // screen.
    int wanted = 0;
    for (int c = 0; c < list->columnCount(); ++c) {
        list->resizeColumnToContents(c);
        wanted += list->columnWidth(c);
    }
    evidence = new QLabel(this);
    evidence->setObjectName("raidEvidence");
    evidence->setWordWrap(true);
    evidence->setTextInteractionFlags(Qt::TextSelectableByMouse);
    evidence->setMinimumHeight(80);
    evidence->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto *buttons = new QDialogButtonBox(this);
    use = buttons->addButton(pack.string(20512), QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel)->setText(pack.string(20081));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    auto *summary = new QLabel(this);
    summary->setWordWrap(true);
    summary->setText(found.candidates.empty()
                         ? pack.string(20513)
                         : pack.string(20514)
                               .arg(pack.locale().toString(qulonglong(found.candidates.size())),
                                    pack.locale().toString(double(found.bytesRead) / 1048576.0, 'f', 1),
                                    pack.locale().toString(qulonglong(found.window >> 20))));
    layout->addWidget(summary);
    layout->addWidget(list, 1);
    layout->addWidget(new QLabel(pack.string(20515), this));
    layout->addWidget(evidence);
    layout->addWidget(buttons);
    connect(list, &QTreeWidget::currentItemChanged, this, [this] { showEvidence(); });
    connect(list, &QTreeWidget::itemDoubleClicked, this, [this] { accept(); });
    use->setEnabled(!found.candidates.empty());
    if (list->topLevelItemCount() > 0)
        list->setCurrentItem(list->topLevelItem(0));
    else
        evidence->setText(found.notes.empty() ? QString() : q(found.notes.front()) + (found.notes.size() > 1 ? "\n" + q(found.notes.back()) : QString()));
    const QScreen *screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    const int room = screen ? screen->availableGeometry().width() * 9 / 10 : 1200;
    resize(std::clamp(wanted + 60, 860, std::max(room, 860)), 360);
}

int CRaidDetectDlg::chosen() const {
    QTreeWidgetItem *item = list->currentItem();
    return item ? list->indexOfTopLevelItem(item) : -1;
}

void CRaidDetectDlg::showEvidence() {
    const int index = chosen();
    if (index < 0 || std::size_t(index) >= found_.candidates.size())
        return;
    QStringList lines;
    for (const std::string &e : found_.candidates[std::size_t(index)].evidence)
        lines << "\u2022 " + q(e);
    evidence->setText(lines.join("\n"));
}
