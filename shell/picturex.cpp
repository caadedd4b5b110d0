#include "shell/picturex.h"

#include "jobs/gif_frames.h"

#include <QPainter>
#include <QPalette>

#include <chrono>

CPictureEx::CPictureEx(QWidget *parent) : QWidget(parent) {}

CPictureEx::~CPictureEx() { stop(); }

void CPictureEx::release() {
    stop();
    frames_.clear();
    single_ = QImage();
    std::lock_guard lock(mutex_);
    back_ = QImage();
    current_ = 0;
    drawn_ = 0;
}

bool CPictureEx::load(const QByteArray &data) {
    release();
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(data.constData());
    ks::picture::GifFrames split = ks::picture::splitGif(bytes, std::size_t(data.size()));
    if (split.gif && split.frames.empty())
        return false;
    if (!split.gif || split.frames.size() == 1) {
        single_ = QImage::fromData(data);
        if (single_.isNull())
            return false;
        prepareBackBuffer(single_.size());
        return true;
    }
    QSize screen(split.screenWidth, split.screenHeight);
    for (const ks::picture::GifFrame &piece : split.frames) {
        QImage image = QImage::fromData(QByteArray(piece.data.data(), qsizetype(piece.data.size())), "GIF");
        if (image.isNull())
            continue; // the decoder refused this frame: it is left out
        QRect place(piece.left, piece.top, piece.width, piece.height);
        // The decoder returns the whole logical screen with the frame at its
        // place; only the frame's own rectangle holds its pixels.
        if (image.size() == screen && place.size() != screen)
            image = image.copy(place);
        frames_.push_back(Frame{image.convertToFormat(QImage::Format_ARGB32_Premultiplied), place, piece.delay,
                                piece.disposal});
    }
    if (frames_.empty())
        return false;
    prepareBackBuffer(screen);
    return true;
}

void CPictureEx::prepareBackBuffer(QSize size) {
    size_ = size;
    setFixedSize(size);
    background_ = palette().color(QPalette::Button);
    std::lock_guard lock(mutex_);
    back_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
    back_.fill(palette().color(QPalette::Window));
}

std::vector<int> CPictureEx::frameDurations() const {
    std::vector<int> out;
    for (const Frame &frame : frames_)
        out.push_back(ks::picture::frameMilliseconds(frame.delay));
    return out;
}

void CPictureEx::play() {
    if (frames_.size() >= 2) {
        if (thread_.joinable())
            return;
        stop_ = false;
        thread_ = std::thread([this] { run(); });
        return;
    }
    if (single_.isNull())
        return;
    {
        std::lock_guard lock(mutex_);
        QPainter painter(&back_);
        painter.drawImage(QPoint(0, 0), single_);
    }
    drawn_ = 1;
    update();
}

void CPictureEx::stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(waitMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    stop_ = false;
}

void CPictureEx::drawFrame(const Frame &frame, QImage &saved) {
    std::lock_guard lock(mutex_);
    if (frame.disposal == 3)
        saved = back_.copy(frame.place);
    QPainter painter(&back_);
    painter.drawImage(frame.place.topLeft(), frame.image);
}

void CPictureEx::dispose(const Frame &frame, QImage &saved) {
    std::lock_guard lock(mutex_);
    if (frame.disposal == 2) {
        QPainter painter(&back_);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(frame.place, background_);
    } else if (frame.disposal == 3 && !saved.isNull()) {
        QPainter painter(&back_);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(frame.place.topLeft(), saved);
        saved = QImage();
    }
}

void CPictureEx::run() {
    QImage saved;
    std::size_t index = std::size_t(current_.load()) % frames_.size();
    while (!stop_) {
        const Frame &frame = frames_[index];
        drawFrame(frame, saved);
        current_ = int(index);
        ++drawn_;
        QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
        {
            std::unique_lock lock(waitMutex_);
            if (wake_.wait_for(lock, std::chrono::milliseconds(ks::picture::frameMilliseconds(frame.delay)),
                               [this] { return stop_.load(); }))
                break;
        }
        dispose(frame, saved);
        if (++index == frames_.size()) {
            index = 0;
            std::lock_guard lock(mutex_);
            QPainter painter(&back_);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.fillRect(back_.rect(), background_);
        }
    }
}

QImage CPictureEx::screen() const {
    std::lock_guard lock(mutex_);
    return back_.copy();
}

void CPictureEx::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    std::lock_guard lock(mutex_);
    if (!back_.isNull())
        painter.drawImage(QPoint(0, 0), back_);
}
