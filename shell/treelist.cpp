#include "shell/treelist.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QHelpEvent>
#include <QStyledItemDelegate>
#include <QToolTip>

namespace {

constexpr int kSortKeyRole = Qt::UserRole + 40;
constexpr int kSortGroupRole = Qt::UserRole + 41;

class SortableItem : public QTreeWidgetItem {
public:
    bool operator<(const QTreeWidgetItem &other) const override {
        QTreeWidget *tree = treeWidget();
        int column = tree ? tree->sortColumn() : 0;
        bool descending = tree && tree->header()->sortIndicatorOrder() == Qt::DescendingOrder;
        int group = data(0, kSortGroupRole).toInt(), otherGroup = other.data(0, kSortGroupRole).toInt();
        if (group != otherGroup)
            return descending ? group > otherGroup : group < otherGroup;
        QVariant key = data(column, kSortKeyRole), otherKey = other.data(column, kSortKeyRole);
        if (key.isValid() && otherKey.isValid())
            return key.toLongLong() < otherKey.toLongLong();
        return QString::compare(text(column), other.text(column), Qt::CaseInsensitive) < 0;
    }
};

class FileNameDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant &value, const QLocale &locale) const override {
        QString text = value.toString();
        if (text.startsWith('/') && text.size() > 1 && !text.endsWith('/'))
            return QFileInfo(text).fileName();
        return QStyledItemDelegate::displayText(value, locale);
    }
};

} // namespace

CKeelstoneCtrlCtrl::Item *const CKeelstoneCtrlCtrl::kRoot = nullptr;

CKeelstoneCtrlCtrl::CKeelstoneCtrlCtrl(QWidget *parent) : QTreeWidget(parent) {
    setColumnCount(0);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setRootIsDecorated(true);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setMinimumSectionSize(0);
}

int CKeelstoneCtrlCtrl::insertColumn(const QString &title) {
    int column = QTreeWidget::columnCount();
    setColumnCount(column + 1);
    QTreeWidgetItem *head = headerItem();
    head->setText(column, title);
    return column;
}

void CKeelstoneCtrlCtrl::setColumnWidthPx(int column, int width) {
    setColumnHidden(column, width <= 0);
    if (width > 0)
        setColumnWidth(column, width);
}

void CKeelstoneCtrlCtrl::setColumnModify(int column, bool resizable) {
    header()->setSectionResizeMode(column, resizable ? QHeaderView::Interactive : QHeaderView::Fixed);
}

CKeelstoneCtrlCtrl::Item *CKeelstoneCtrlCtrl::insertItem(const QString &text, Item *parent, InsertAt where) {
    auto *item = new SortableItem;
    item->setText(0, text);
    if (tickBoxes_) {
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable | (linkedTicks_ ? Qt::ItemIsAutoTristate : Qt::NoItemFlags));
        bool inherit = linkedTicks_ && parent && parent->checkState(0) == Qt::Checked;
        item->setCheckState(0, inherit ? Qt::Checked : Qt::Unchecked);
    }
    int count = parent ? parent->childCount() : topLevelItemCount();
    int at = count;
    if (where == kSorted) {
        // After the last sibling whose text sorts before or equal; siblings
        // appended out of order stay where they are.
        at = 0;
        for (int i = 0; i < count; ++i) {
            QTreeWidgetItem *sibling = parent ? parent->child(i) : topLevelItem(i);
            if (QString::compare(sibling->text(0), text, Qt::CaseInsensitive) <= 0)
                at = i + 1;
            else
                break;
        }
    }
    if (parent)
        parent->insertChild(at, item);
    else
        insertTopLevelItem(at, item);
    return item;
}

void CKeelstoneCtrlCtrl::setItemImage(Item *item, int image) {
    if (image >= 0 && image < int(images_.size()))
        item->setIcon(0, images_[std::size_t(image)]);
}

void CKeelstoneCtrlCtrl::setItemTextColor(Item *item, const QColor &colour) {
    for (int c = 0; c < columnCount(); ++c)
        item->setForeground(c, colour);
}

void CKeelstoneCtrlCtrl::setCheck(Item *item, int state) {
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, state == 1 ? Qt::Checked : state == 2 ? Qt::PartiallyChecked : Qt::Unchecked);
}

int CKeelstoneCtrlCtrl::check(const Item *item) const {
    switch (item->checkState(0)) {
    case Qt::Checked: return 1;
    case Qt::PartiallyChecked: return 2;
    default: return 0;
    }
}

void CKeelstoneCtrlCtrl::selectItem(Item *item) {
    setCurrentItem(item);
    scrollToItem(item);
}

std::vector<CKeelstoneCtrlCtrl::Item *> CKeelstoneCtrlCtrl::selectedItemsInOrder() const {
    std::vector<Item *> out;
    for (QTreeWidgetItemIterator it(const_cast<CKeelstoneCtrlCtrl *>(this), QTreeWidgetItemIterator::Selected); *it; ++it)
        out.push_back(*it);
    return out;
}

CKeelstoneCtrlCtrl::Item *CKeelstoneCtrlCtrl::nextSiblingItem(const Item *item) const {
    if (!item)
        return nullptr;
    if (QTreeWidgetItem *parent = item->parent()) {
        int i = parent->indexOfChild(const_cast<Item *>(item));
        return i + 1 < parent->childCount() ? parent->child(i + 1) : nullptr;
    }
    int i = indexOfTopLevelItem(const_cast<Item *>(item));
    return i + 1 < topLevelItemCount() ? topLevelItem(i + 1) : nullptr;
}

void CKeelstoneCtrlCtrl::setHeaderSorting(bool on) {
    header()->setSectionsClickable(on);
    if (!on || sortingConnected_)
        return;
    sortingConnected_ = true;
    connect(header(), &QHeaderView::sectionClicked, this, [this](int column) {
        sortOrder_ = column == sortColumn_ && sortOrder_ == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
        sortColumn_ = column;
        applySort();
    });
}

void CKeelstoneCtrlCtrl::setSortKey(Item *item, int column, qint64 key) { item->setData(column, kSortKeyRole, key); }

void CKeelstoneCtrlCtrl::setSortGroup(Item *item, int group) { item->setData(0, kSortGroupRole, group); }

void CKeelstoneCtrlCtrl::applySort() {
    if (sortColumn_ < 0)
        return;
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(sortColumn_, sortOrder_);
    sortItems(sortColumn_, sortOrder_);
}

void CKeelstoneCtrlCtrl::resetSort() {
    sortColumn_ = -1;
    sortOrder_ = Qt::AscendingOrder;
    header()->setSortIndicatorShown(false);
}

void CKeelstoneCtrlCtrl::setShowFileNames(bool on) {
    setItemDelegateForColumn(0, on ? new FileNameDelegate(this) : nullptr);
}

bool CKeelstoneCtrlCtrl::viewportEvent(QEvent *event) {
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        QModelIndex index = indexAt(help->pos());
        if (index.isValid() && index.data(Qt::ToolTipRole).toString().isEmpty()) {
            QString text = index.data(Qt::DisplayRole).toString();
            QRect cell = visualRect(index);
            int room = cell.width() - (index.column() == 0 ? iconSize().width() + 8 : 6);
            if (!text.isEmpty() && fontMetrics().horizontalAdvance(text) > room) {
                QToolTip::showText(help->globalPos(), text, viewport(), cell);
                return true;
            }
            QToolTip::hideText();
            event->ignore();
            return true;
        }
    }
    return QTreeWidget::viewportEvent(event);
}

CKeelstoneCtrlCtrl::Hit CKeelstoneCtrlCtrl::hitTest(const QPoint &point) const {
    Hit hit;
    QModelIndex index = indexAt(point);
    if (!index.isValid())
        return hit;
    hit.item = itemFromIndex(index);
    hit.column = index.column();
    hit.rect = visualRect(index);
    return hit;
}
