#include "shell/hexedit.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

using namespace ks::hex;

namespace {

const QColor kOffsetColour(139, 132, 232);
const QColor kMarkedHexColour(188, 184, 232);

QFont hexFont() {
    QFont font("Courier New");
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(15);
    if (!QFontInfo(font).fixedPitch()) {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(15);
    }
    return font;
}

} // namespace

// What every column is told when it paints one line.
struct PaintLine {
    const Line &line;
    const std::uint8_t *bytes; // the row's bytes
    int y;
    const Selection &selection;
    std::uint64_t length;
};

class CHexEdit::ColumnRenderer {
public:
    explicit ColumnRenderer(const CHexEdit &edit) : edit_(edit) {}
    virtual ~ColumnRenderer() = default;
    virtual void paint(QPainter &painter, const PaintLine &row) const = 0;

protected:
    int x(unsigned cell) const { return int(cell) * edit_.cellWidth_; }
    QRect cells(unsigned first, unsigned count, int y) const {
        return QRect(x(first), y, int(count) * edit_.cellWidth_, edit_.lineHeight_);
    }
    const CHexEdit &edit_;
};

class CHexEdit::OffsetRenderer : public ColumnRenderer {
public:
    using ColumnRenderer::ColumnRenderer;
    void paint(QPainter &painter, const PaintLine &row) const override {
        unsigned digits = edit_.columns_.offsetDigits;
        painter.setPen(kOffsetColour);
        painter.drawText(cells(0, digits, row.y), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromStdString(offsetText(row.line.offset, digits)));
    }
};

class CHexEdit::HexRenderer : public ColumnRenderer {
public:
    using ColumnRenderer::ColumnRenderer;
    void paint(QPainter &painter, const PaintLine &row) const override {
        unsigned start = edit_.columns_.hexStart();
        // Marked bytes get a band that also covers the blank after a byte
        // when the next byte of the row is marked too.
        for (unsigned i = 0; i < row.line.count; ++i) {
            std::uint64_t offset = row.line.offset + i;
            if (!row.selection.contains(offset))
                continue;
            bool joined = i + 1 < row.line.count && row.selection.contains(offset + 1);
            painter.fillRect(cells(start + 3 * i, joined ? 3 : 2, row.y), kMarkedHexColour);
        }
        painter.setPen(edit_.palette().color(QPalette::WindowText));
        std::string text = hexText(row.bytes, row.line.count);
        painter.drawText(cells(start, 3 * kRowBytes, row.y), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromLatin1(text.data(), qsizetype(text.size())));
    }
};

class CHexEdit::TextRenderer : public ColumnRenderer {
public:
    using ColumnRenderer::ColumnRenderer;
    void paint(QPainter &painter, const PaintLine &row) const override {
        unsigned start = edit_.columns_.textStart();
        const QPalette &palette = edit_.palette();
        // Drawn cell by cell: marked cells change colour, and a fixed grid
        // keeps the text under the hit test whatever the font's kerning.
        for (unsigned i = 0; i < row.line.count; ++i) {
            QRect cell = cells(start + i, 1, row.y);
            bool marked = row.selection.contains(row.line.offset + i);
            if (marked)
                painter.fillRect(cell, palette.color(QPalette::Highlight));
            painter.setPen(palette.color(marked ? QPalette::HighlightedText : QPalette::WindowText));
            painter.drawText(cell, Qt::AlignCenter, QString(QChar(textChar(row.bytes[i]))));
        }
    }
};

CHexEdit::CHexEdit(QWidget *parent) : QAbstractScrollArea(parent) {
    setFont(hexFont());
    QFontMetrics metrics(font());
    cellWidth_ = std::max(1, metrics.horizontalAdvance(QLatin1Char('0')));
    lineHeight_ = std::max(1, metrics.height());
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QPalette colours = viewport()->palette();
    colours.setColor(QPalette::Base, Qt::white);
    colours.setColor(QPalette::Window, Qt::white);
    colours.setColor(QPalette::WindowText, Qt::black);
    setPalette(colours);
    viewport()->setAutoFillBackground(false);
    renderers_.push_back(std::make_unique<OffsetRenderer>(*this));
    renderers_.push_back(std::make_unique<HexRenderer>(*this));
    renderers_.push_back(std::make_unique<TextRenderer>(*this));
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, &CHexEdit::onScrollAction);
    updateScrollRange();
}

CHexEdit::~CHexEdit() = default;

std::uint64_t CHexEdit::length() const { return source_ ? source_->size() : 0; }

void CHexEdit::load(const ByteSource *source) {
    source_ = source;
    columns_ = columnsFor(length());
    top_ = 0;
    current_ = 0;
    area_ = Area::Offset;
    dragging_ = false;
    updateScrollRange();
    viewport()->update();
    emit caretMoved();
}

void CHexEdit::clearSelection() {
    selection_ = Selection{};
    viewport()->update();
    emit caretMoved();
}

unsigned CHexEdit::fittingLines() const {
    return unsigned(std::max(0, viewport()->height() / lineHeight_));
}

unsigned CHexEdit::pageLines() const { return ks::hex::pageLines(fittingLines(), length()); }

std::vector<Line> CHexEdit::shownLines() const { return visibleLines(top_, length(), fittingLines()); }

void CHexEdit::updateScrollRange() {
    unsigned page = std::max(1u, pageLines());
    std::uint64_t last = maxTop(length(), page) / kRowBytes;
    QScrollBar *bar = verticalScrollBar();
    // Rows fit a scroll bar's int for any buffer below 32 GiB; the top row is
    // what is kept exactly, the bar only mirrors it.
    bar->setRange(0, int(std::min<std::uint64_t>(last, INT32_MAX)));
    bar->setPageStep(int(page));
    bar->setSingleStep(1);
    bar->setEnabled(last > 0);
    top_ = std::min(top_, last * kRowBytes);
    bar->setValue(int(std::min<std::uint64_t>(top_ / kRowBytes, INT32_MAX)));
    QScrollBar *across = horizontalScrollBar();
    across->setRange(0, std::max(0, int(columns_.textEnd()) * cellWidth_ - viewport()->width()));
    across->setPageStep(viewport()->width());
    across->setSingleStep(cellWidth_);
}

void CHexEdit::setTop(std::uint64_t top) {
    top = std::min(top - top % kRowBytes, maxTop(length(), std::max(1u, pageLines())));
    if (top == top_)
        return;
    top_ = top;
    QSignalBlocker block(verticalScrollBar());
    verticalScrollBar()->setValue(int(std::min<std::uint64_t>(top_ / kRowBytes, INT32_MAX)));
    viewport()->update();
}

void CHexEdit::scrollToOffset(std::uint64_t offset) { setTop(offset); }

void CHexEdit::onScrollAction(int action) {
    QScrollBar *bar = verticalScrollBar();
    unsigned page = std::max(1u, pageLines());
    std::uint64_t target = top_;
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: target = lineDown(top_, length(), page); break;
    case QAbstractSlider::SliderSingleStepSub: target = lineUp(top_); break;
    case QAbstractSlider::SliderPageStepAdd: target = pageDown(top_, length(), page); break;
    case QAbstractSlider::SliderPageStepSub: target = pageUp(top_, length(), page); break;
    default: return; // dragging, Home and End move the bar; scrollContentsBy follows
    }
    bar->setSliderPosition(int(std::min<std::uint64_t>(target / kRowBytes, INT32_MAX)));
}

void CHexEdit::scrollContentsBy(int, int) {
    top_ = std::uint64_t(verticalScrollBar()->value()) * kRowBytes;
    viewport()->update();
}

void CHexEdit::resizeEvent(QResizeEvent *event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRange();
}

void CHexEdit::wheelEvent(QWheelEvent *event) {
    // One row per message, whatever its size; only the direction counts.
    int delta = event->angleDelta().y() ? event->angleDelta().y() : event->pixelDelta().y();
    event->accept();
    if (!length() || delta == 0)
        return;
    setTop(delta > 0 ? lineUp(top_) : lineDown(top_, length(), std::max(1u, pageLines())));
}

std::optional<Hit> CHexEdit::hitTest(QPoint point) const {
    int x = point.x() + horizontalScrollBar()->value();
    if (!length() || point.y() < 0 || x < 0)
        return std::nullopt;
    std::vector<Line> lines = shownLines();
    std::size_t index = std::size_t(point.y() / lineHeight_);
    if (index >= lines.size())
        return std::nullopt;
    return hitCell(lines[index], unsigned(x / cellWidth_), columns_);
}

std::optional<QPoint> CHexEdit::cellPosition(std::uint64_t offset, Area area) const {
    std::vector<Line> lines = shownLines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line &line = lines[i];
        if (line.separator || offset < line.offset || offset >= line.offset + line.count)
            continue;
        unsigned j = unsigned(offset - line.offset);
        unsigned cell = 0;
        switch (area) {
        case Area::Offset: cell = 0; break;
        case Area::HexHigh: cell = columns_.hexStart() + 3 * j; break;
        case Area::HexLow: cell = columns_.hexStart() + 3 * j + 1; break;
        case Area::Text: cell = columns_.textStart() + j; break;
        }
        return QPoint(int(cell) * cellWidth_ - horizontalScrollBar()->value(), int(i) * lineHeight_);
    }
    return std::nullopt;
}

void CHexEdit::paintEvent(QPaintEvent *) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), Qt::white);
    if (!length())
        return;
    painter.setFont(font());
    painter.translate(-horizontalScrollBar()->value(), 0);
    std::vector<Line> lines = shownLines();
    if (lines.empty())
        return;
    // Only the bytes in view are read from the source.
    std::uint64_t first = lines.front().offset;
    std::uint64_t end = first;
    for (const Line &line : lines)
        if (!line.separator)
            end = line.offset + line.count;
    std::vector<std::uint8_t> bytes(std::size_t(end - first), 0);
    bytes.resize(source_->read(first, bytes.data(), bytes.size()));

    int y = 0;
    for (const Line &line : lines) {
        if (line.separator) {
            painter.setPen(QColor(160, 160, 160));
            int middle = y + lineHeight_ / 2;
            painter.drawLine(0, middle, int(columns_.textEnd()) * cellWidth_, middle);
        } else {
            std::size_t at = std::size_t(line.offset - first);
            std::uint8_t row[kRowBytes] = {};
            unsigned count = unsigned(std::min<std::size_t>(line.count, bytes.size() > at ? bytes.size() - at : 0));
            std::copy(bytes.begin() + std::ptrdiff_t(std::min(at, bytes.size())),
                      bytes.begin() + std::ptrdiff_t(std::min(at, bytes.size()) + count), row);
            Line shown = line;
            shown.count = count;
            PaintLine paintLine{shown, row, y, selection_, length()};
            for (const auto &renderer : renderers_)
                renderer->paint(painter, paintLine);
        }
        y += lineHeight_;
    }

    // Bytes past the end of the data: greyed, with a red bar before the first.
    if (dataEnd_ && *dataEnd_ < end) {
        painter.resetTransform();
        painter.translate(-horizontalScrollBar()->value(), 0);
        for (std::uint64_t at = std::max(*dataEnd_, first); at < end; ++at)
            for (Area area : {Area::HexHigh, Area::Text})
                if (std::optional<QPoint> cell = cellPosition(at, area)) {
                    int width = (area == Area::Text ? 1 : 2) * cellWidth_;
                    painter.fillRect(QRect(*cell, QSize(width, lineHeight_)), QColor(150, 150, 150, 90));
                    if (at == *dataEnd_)
                        painter.fillRect(QRect(*cell - QPoint(2, 0), QSize(2, lineHeight_)), QColor(220, 0, 0));
                }
    }

    // The caret, while the control has the focus and no range is marked.
    bool range = !selection_.empty() && selection_.start != selection_.end;
    if (hasFocus() && !range) {
        painter.resetTransform();
        if (std::optional<QPoint> at = cellPosition(current_, area_)) {
            int width = (area_ == Area::Offset ? int(columns_.offsetDigits) : 1) * cellWidth_;
            painter.setPen(QPen(Qt::black, 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(QRect(*at, QSize(width, lineHeight_)).adjusted(1, 1, -1, -1));
        }
    }
}

void CHexEdit::setDataEnd(std::optional<std::uint64_t> end) {
    dataEnd_ = end;
    viewport()->update();
}

void CHexEdit::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton || !length()) {
        event->accept();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    std::optional<Hit> hit = hitTest(event->position().toPoint());
    if (!hit)
        return;
    current_ = hit->offset;
    area_ = hit->area;
    if (event->modifiers() & Qt::ShiftModifier && selection_.start >= 0) {
        selection_.end = std::int64_t(current_);
    } else {
        selection_.start = selection_.end = std::int64_t(current_);
        dragging_ = true;
    }
    viewport()->update();
    emit caretMoved();
}

void CHexEdit::mouseMoveEvent(QMouseEvent *event) {
    if (!dragging_ || !(event->buttons() & Qt::LeftButton) || selection_.start < 0 || !length())
        return;
    QPoint point = event->position().toPoint();
    int drawn = int(fittingLines()) * lineHeight_;
    if (point.y() < 0) {
        setTop(lineUp(top_));
        point.setY(0);
    } else if (point.y() >= drawn) {
        setTop(lineDown(top_, length(), std::max(1u, pageLines())));
        point.setY(std::max(0, drawn - 1));
    }
    std::optional<Hit> hit = hitTest(point);
    if (hit && std::int64_t(hit->offset) != selection_.end) {
        selection_.end = std::int64_t(hit->offset);
        current_ = hit->offset;
        area_ = hit->area;
        emit caretMoved();
    }
    viewport()->update();
}

void CHexEdit::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton)
        dragging_ = false;
}

void CHexEdit::focusInEvent(QFocusEvent *event) {
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void CHexEdit::focusOutEvent(QFocusEvent *event) {
    QAbstractScrollArea::focusOutEvent(event);
    dragging_ = false;
    viewport()->update();
}

void CHexEdit::contextMenuEvent(QContextMenuEvent *event) { event->accept(); }
