// The read-only hex control: offset, hex and text columns over a byte source,
// sectors set apart by separator lines, scrolling by rows and pages, a caret
// and a range marked with the mouse. Only the lines in view are read and drawn.
#pragma once

#include "jobs/hex_layout.h"

#include <QAbstractScrollArea>

#include <memory>
#include <optional>
#include <vector>

class CHexEdit : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit CHexEdit(QWidget *parent = nullptr);
    ~CHexEdit() override;

    // Shows the source's bytes from the top: top and caret at offset 0 in the
    // offset column. The marked range is kept. The source must outlive its
    // use here (load another one, or nullptr, first).
    void load(const ks::hex::ByteSource *source);
    const ks::hex::ByteSource *source() const { return source_; }

    std::uint64_t length() const;
    std::uint64_t topOffset() const { return top_; }
    std::uint64_t currentOffset() const { return current_; }
    ks::hex::Area currentArea() const { return area_; }
    ks::hex::Selection selection() const { return selection_; }
    void clearSelection();
    // Lines per page (rows and separators) and the lines drawn now.
    unsigned pageLines() const;
    std::vector<ks::hex::Line> shownLines() const;
    int cellWidth() const { return cellWidth_; }
    int lineHeight() const { return lineHeight_; }
    // The byte and area under a point of the viewport.
    std::optional<ks::hex::Hit> hitTest(QPoint point) const;
    // The top-left corner of a byte's cell in an area, when it is in view.
    std::optional<QPoint> cellPosition(std::uint64_t offset, ks::hex::Area area) const;
    // Scrolls so that the top row holds this offset (within range).
    void scrollToOffset(std::uint64_t offset);
    // Where the data of interest end inside the buffer (a file shorter than
    // the buffer): bytes from there on are greyed and a red bar marks the
    // end. None: nothing is marked.
    void setDataEnd(std::optional<std::uint64_t> end);
    std::optional<std::uint64_t> dataEnd() const { return dataEnd_; }

signals:
    void caretMoved();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    class ColumnRenderer;
    class OffsetRenderer;
    class HexRenderer;
    class TextRenderer;

    unsigned fittingLines() const;
    void updateScrollRange();
    void setTop(std::uint64_t top);
    void onScrollAction(int action);

    const ks::hex::ByteSource *source_ = nullptr;
    ks::hex::Columns columns_;
    std::uint64_t top_ = 0;
    std::uint64_t current_ = 0;
    ks::hex::Area area_ = ks::hex::Area::Offset;
    ks::hex::Selection selection_;
    bool dragging_ = false;
    std::optional<std::uint64_t> dataEnd_;
    int cellWidth_ = 8;
    int lineHeight_ = 15;
    std::vector<std::unique_ptr<ColumnRenderer>> renderers_;
};
