#include "shell/treelist.h"

#include <QHeaderView>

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
    auto *item = new QTreeWidgetItem;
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
