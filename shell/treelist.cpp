#include "shell/treelist.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMenu>
#include <QStyledItemDelegate>
#include <QToolTip>

namespace {

constexpr int kSortKeyRole = Qt::UserRole + 40;
constexpr int kSortGroupRole = Qt::UserRole + 41;
class SortableItem : public QTreeWidgetItem {
public:
    // The item's place among its siblings in the default order; -1 before
    // it is marked.
    qint64 place = -1;
    bool operator<(const QTreeWidgetItem &other) const override {
        auto *tree = qobject_cast<const CKeelstoneCtrlCtrl *>(treeWidget());
        return tree ? tree->lessThan(*this, other) : QTreeWidgetItem::operator<(other);
    }
};

bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// Without regard to case, runs of digits by their value: "Partition2"
// before "Partition10", "disk007" with "disk7".
int naturalCompare(QStringView a, QStringView b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isAsciiDigit(a[i]) && isAsciiDigit(b[j])) {
            qsizetype endA = i, endB = j;
            while (endA < a.size() && isAsciiDigit(a[endA]))
                ++endA;
            while (endB < b.size() && isAsciiDigit(b[endB]))
                ++endB;
            while (i + 1 < endA && a[i] == u'0')
                ++i;
            while (j + 1 < endB && b[j] == u'0')
                ++j;
            if (endA - i != endB - j)
                return endA - i < endB - j ? -1 : 1;
            if (int c = a.sliced(i, endA - i).compare(b.sliced(j, endB - j)))
                return c < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        const QChar x = a[i].toCaseFolded(), y = b[j].toCaseFolded();
        if (x != y)
            return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    return 0;
}

// An absolute path is shown by its file name.
QString shownName(const QString &text) {
    if (text.startsWith('/') && text.size() > 1 && !text.endsWith('/'))
        return QFileInfo(text).fileName();
    return text;
}

class FileNameDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant &value, const QLocale &locale) const override {
        const QString text = value.toString();
        const QString name = shownName(text);
        return name != text ? name : QStyledItemDelegate::displayText(value, locale);
    }
};

qint64 placeOf(const QTreeWidgetItem &item) {
    auto *sortable = dynamic_cast<const SortableItem *>(&item);
    return sortable ? sortable->place : -1;
}

void setPlace(QTreeWidgetItem &item, qint64 place) {
    if (auto *sortable = dynamic_cast<SortableItem *>(&item))
        sortable->place = place;
}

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

void CKeelstoneCtrlCtrl::setHeaderSorting(bool on, const QString &defaultOrderText) {
    header()->setSectionsClickable(on);
    defaultOrderText_ = defaultOrderText;
    header()->setContextMenuPolicy(on && !defaultOrderText.isEmpty() ? Qt::CustomContextMenu : Qt::DefaultContextMenu);
    if (!on || sortingConnected_)
        return;
    sortingConnected_ = true;
    connect(header(), &QHeaderView::sectionClicked, this, [this](int column) {
        if (column == sortColumn_ && sortOrder_ == Qt::DescendingOrder) {
            resetSort();
            return;
        }
        if (sortColumn_ < 0)
            markDefaultOrder(true);
        sortOrder_ = column == sortColumn_ ? Qt::DescendingOrder : Qt::AscendingOrder;
        sortColumn_ = column;
        applySort();
    });
    connect(header(), &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        if (QMenu *menu = headerMenuAt(at))
            menu->popup(header()->mapToGlobal(at));
    });
}

QMenu *CKeelstoneCtrlCtrl::headerMenuAt(const QPoint &) {
    if (defaultOrderText_.isEmpty())
        return nullptr;
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *action = menu->addAction(defaultOrderText_, this, [this] { resetSort(); });
    action->setEnabled(sortColumn_ >= 0);
    return menu;
}

void CKeelstoneCtrlCtrl::setSortKey(Item *item, int column, qint64 key) { item->setData(column, kSortKeyRole, key); }

void CKeelstoneCtrlCtrl::setSortGroup(Item *item, int group) { item->setData(0, kSortGroupRole, group); }

QString CKeelstoneCtrlCtrl::sortText(const Item &item, int column) const {
    return showFileNames_ && column == 0 ? shownName(item.text(0)) : item.text(column);
}

bool CKeelstoneCtrlCtrl::lessThan(const Item &a, const Item &b) const {
    const qint64 place = placeOf(a), otherPlace = placeOf(b);
    if (restoring_)
        return place < otherPlace;
    // The sort under way, as sortItems set it on the header. Descending
    // sorts call this with the items swapped: groups and ties keep their
    // ascending order by turning the answer round.
    const bool descending = header()->sortIndicatorOrder() == Qt::DescendingOrder;
    const int group = a.data(0, kSortGroupRole).toInt(), otherGroup = b.data(0, kSortGroupRole).toInt();
    if (group != otherGroup)
        return descending ? group > otherGroup : group < otherGroup;
    const int column = std::max(header()->sortIndicatorSection(), 0);
    const QVariant key = a.data(column, kSortKeyRole), otherKey = b.data(column, kSortKeyRole);
    int order = 0;
    if (key.isValid() && otherKey.isValid())
        order = key.toLongLong() < otherKey.toLongLong() ? -1 : key.toLongLong() > otherKey.toLongLong() ? 1 : 0;
    else
        order = naturalCompare(sortText(a, column), sortText(b, column));
    if (order != 0)
        return order < 0;
    return descending ? place > otherPlace : place < otherPlace;
}

void CKeelstoneCtrlCtrl::markDefaultOrder(bool shownIsDefault) {
    std::vector<QTreeWidgetItem *> levels{invisibleRootItem()};
    while (!levels.empty()) {
        QTreeWidgetItem *parent = levels.back();
        levels.pop_back();
        const int count = parent->childCount();
        qint64 last = -1;
        if (!shownIsDefault)
            for (int i = 0; i < count; ++i)
                last = std::max(last, placeOf(*parent->child(i)));
        // Nothing marked yet: the level was filled anew in its order.
        const bool fresh = last < 0;
        for (int i = 0; i < count; ++i) {
            QTreeWidgetItem *item = parent->child(i);
            if (fresh)
                setPlace(*item, i);
            else if (placeOf(*item) < 0)
                setPlace(*item, ++last);
            if (item->childCount())
                levels.push_back(item);
        }
    }
}

void CKeelstoneCtrlCtrl::applySort() {
    if (sortColumn_ < 0)
        return;
    markDefaultOrder(false);
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(sortColumn_, sortOrder_);
    sortItems(sortColumn_, sortOrder_);
}

void CKeelstoneCtrlCtrl::resetSort() {
    if (sortColumn_ >= 0) {
        markDefaultOrder(false);
        restoring_ = true;
        sortItems(0, Qt::AscendingOrder);
        restoring_ = false;
    }
    sortColumn_ = -1;
    sortOrder_ = Qt::AscendingOrder;
    header()->setSortIndicatorShown(false);
}

void CKeelstoneCtrlCtrl::setShowFileNames(bool on) {
    showFileNames_ = on;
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
