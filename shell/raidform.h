// The RAID form of the properties pane: the member list, the layout table
// with its cell editor, the parameters, and Build, Save layout and Load
// layout. What the buttons do lives in jobs/raid_assembly and raid/.
#pragma once

#include "jobs/raid_assembly.h"
#include "raid/detect.h"
#include "shell/treelist.h"

#include <QDialog>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QMenu;
class CMainFrame;
namespace keelstone {
class LanguagePack;
}

// The in-place editor of a layout cell: one or two digits, "P" or "Q".
class CItemEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CItemEdit(QWidget *parent);

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

// Draws cell borders (grid lines); in the layout table also the "P" fill,
// the current cell's frame and the cell editor.
class CGridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    CGridDelegate(CKeelstoneCtrlCtrl *view, bool editable);
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;
    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const override;

private:
    CKeelstoneCtrlCtrl *view_;
    bool editable_;
};

// The layout table: a first click on a cell makes it current, a second click
// on the same cell edits it.
class CEditListCtrl : public CKeelstoneCtrlCtrl {
    Q_OBJECT
public:
    explicit CEditListCtrl(QWidget *parent);
    void showTable(const ks::LayoutTable &table);
    ks::LayoutTable table() const;
    int currentRow() const { return row_; }
    int currentCol() const { return column_; }
    // Opens the cell editor on a cell; the editor, or null.
    CItemEdit *editCell(int row, int column);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void closeEditor(QWidget *editor, QAbstractItemDelegate::EndEditHint hint) override;

private:
    void fitColumns();
    int row_ = -1, column_ = -1;
};

// The candidates of a RAID detection, best first, with the evidence of the
// selected one; accepting uses the selected candidate.
class CRaidDetectDlg : public QDialog {
    Q_OBJECT
public:
    CRaidDetectDlg(const keelstone::LanguagePack &pack, const ks::RaidDetection &found,
                   const std::vector<ks::MemberRow> &rows, QWidget *parent);
    // The selected candidate's index, -1 when there is none.
    int chosen() const;

    QTreeWidget *list;
    QLabel *evidence;
    QPushButton *use;

private:
    void showEvidence();
    ks::RaidDetection found_;
};

class CRaidFormDlg : public QWidget {
    Q_OBJECT
public:
    CRaidFormDlg(CMainFrame &frame, QWidget *parent);

    // The new-RAID command: the member list is emptied and raid is current.
    void startNewRaid(ks::Device *raid);
    // A virtual RAID was removed: Build has nothing to work on.
    void clearCurrentRaid() { current_ = nullptr; }
    ks::Device *currentRaid() const { return current_; }

    void addMember(const ks::Device &device);
    std::vector<ks::MemberRow> memberRows() const;
    // The parameters and the table as shown.
    ks::RaidForm values() const;
    // Shows loaded values without generating a table.
    void showValues(const ks::RaidForm &form);
    void regenerate();

    void onBuild();
    // Runs the detection job on the listed members (ticked rows are absent
    // members) and shows its candidates.
    void onDetect();
    void showDetection(const ks::RaidDetection &found, const std::vector<ks::MemberRow> &rows);
    // Puts the members in the candidate's order (the absent one ticked) and
    // shows its parameters and table, ready for Build.
    void applyCandidate(const ks::RaidCandidate &candidate, const std::vector<ks::MemberRow> &rows);
    void onSave();
    void onLoad();
    void onMemberCommand(int command);
    QMenu *memberMenuAt(const QPoint &viewportPoint);

    CKeelstoneCtrlCtrl *members;
    CEditListCtrl *grid;
    QComboBox *level, *parityLayout, *stripe;
    QLineEdit *memberStart, *parityDelay;
    QPushButton *build, *detect, *save, *load;
    CRaidDetectDlg *detectDialog = nullptr; // the last candidates shown

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refreshTree();
    CMainFrame &frame_;
    ks::Device *current_ = nullptr;
    // The size the applied candidate's metadata states, with the form and
    // members it came with: Build uses it while both are unchanged.
    struct Stated {
        std::int64_t sizeBytes = 0;
        ks::RaidForm form;
        std::vector<ks::MemberRow> rows;
    } stated_;
};
