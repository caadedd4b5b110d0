// The tree-list control every tree and list of the program is built on: a
// multi-column tree with tick boxes (2 = partly ticked), per-item colours and
// icons, hidden zero-width columns that keep their text, three insertion
// positions and multiple selection.
#pragma once

#include <QColor>
#include <QIcon>
#include <QTreeWidget>

class QMenu;

#include <vector>

class CKeelstoneCtrlCtrl : public QTreeWidget {
    Q_OBJECT
public:
    using Item = QTreeWidgetItem;
    // Parent value that puts an item at the top level; insertion positions.
    static Item *const kRoot;
    enum InsertAt { kAppend, kSorted };

    explicit CKeelstoneCtrlCtrl(QWidget *parent = nullptr);

    // Tick boxes on new items; with linked ticks a parent follows its
    // children (partly ticked when they differ) and new children take a
    // fully ticked parent's tick.
    void setTickBoxes(bool on, bool linked = false) { tickBoxes_ = on; linkedTicks_ = linked; }
    void setImageList(const std::vector<QIcon> &images) { images_ = images; }

    int insertColumn(const QString &title);
    // Width 0 hides the column; its texts stay readable.
    void setColumnWidthPx(int column, int width);
    void setColumnModify(int column, bool resizable);
    int columnCount() const { return QTreeWidget::columnCount(); }

    Item *insertItem(const QString &text, Item *parent = kRoot, InsertAt where = kAppend);
    // Sorting by a clicked column header: numbers where a cell has a sort
    // key (setSortKey), else text without regard to case and with digit
    // runs as numbers; rows with a lower group (folders) stay first, and
    // children are sorted under their parents. Clicks on one header go
    // ascending, descending, then back to the default order (the order the
    // items were inserted in); so does the header's menu item, when it has
    // a text. Off until a header is clicked; the control keeps its column
    // and order across refills (applySort after filling).
    void setHeaderSorting(bool on, const QString &defaultOrderText = QString());
    static void setSortKey(Item *item, int column, qint64 key);
    static void setSortGroup(Item *item, int group);
    void applySort();
    // Back to the default order, at once.
    void resetSort();
    int sortColumn() const { return sortColumn_; }
    Qt::SortOrder sortOrder() const { return sortOrder_; }
    // The header's menu (the default-order item), for tests.
    QMenu *headerMenuAt(const QPoint &headerPoint);
    bool lessThan(const Item &a, const Item &b) const;
    // Column 0 texts that are absolute paths are shown by their file name
    // (the text itself, which names the record, is unchanged).
    void setShowFileNames(bool on);
    void setItemText(Item *item, int column, const QString &text) { item->setText(column, text); }
    QString itemText(const Item *item, int column) const { return item ? item->text(column) : QString(); }
    void setItemImage(Item *item, int image);
    void setItemIcon(Item *item, const QIcon &icon) { item->setIcon(0, icon); }
    void setItemTextColor(Item *item, const QColor &colour);
    // 0 unticked, 1 ticked, 2 partly ticked.
    void setCheck(Item *item, int state);
    int check(const Item *item) const;

    void expandItem(Item *item) { QTreeWidget::expandItem(item); }
    void selectItem(Item *item);
    Item *selectedItem() const { return currentItem(); }
    std::vector<Item *> selectedItemsInOrder() const;

    Item *rootItem() const { return topLevelItemCount() ? topLevelItem(0) : nullptr; }
    Item *childItem(const Item *item) const { return item && item->childCount() ? item->child(0) : nullptr; }
    Item *nextSiblingItem(const Item *item) const;
    Item *parentItem(const Item *item) const { return item ? item->parent() : nullptr; }

    struct Hit {
        Item *item = nullptr;
        int column = -1;
        QRect rect;
    };
    Hit hitTest(const QPoint &viewportPoint) const;

    void deleteItem(Item *item) { delete item; }
    void deleteAllItems() { clear(); }

protected:
    // A cell whose text does not fit shows it whole as a tooltip.
    bool viewportEvent(QEvent *event) override;

private:
    // Marks each item with its place in the default order; with
    // shownIsDefault the order on screen is taken as it, else only items
    // not yet marked are (a level filled anew in its order, or items
    // appended after the marked ones).
    void markDefaultOrder(bool shownIsDefault);
    QString sortText(const Item &item, int column) const;

    bool tickBoxes_ = false;
    bool showFileNames_ = false;
    bool restoring_ = false;
    QString defaultOrderText_;
    bool linkedTicks_ = false;
    int sortColumn_ = -1;
    bool sortingConnected_ = false;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
    std::vector<QIcon> images_;
};
