// The animated picture control: a GIF played frame by frame on a thread of
// its own (each frame shown for its delay, 100 ms below 5 hundredths), or
// one picture drawn once.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class CPictureEx : public QWidget {
    Q_OBJECT
public:
    explicit CPictureEx(QWidget *parent = nullptr);
    ~CPictureEx() override;

    // Stops, then loads the data: a GIF of two or more frames as an
    // animation, anything else as one picture. False when nothing loads.
    bool load(const QByteArray &data);
    // Starts the animation (a single picture is drawn once).
    void play();
    void stop();

    bool playing() const { return thread_.joinable(); }
    int frameCount() const { return int(frames_.size()); }
    // How long each frame stays on screen, in ms.
    std::vector<int> frameDurations() const;
    // The frame now on screen and how many frames have been drawn so far.
    int currentFrame() const { return current_; }
    int framesDrawn() const { return drawn_; }
    // A copy of the back buffer (the logical screen as now shown).
    QImage screen() const;
    QSize sizeHint() const override { return size_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Frame {
        QImage image;
        QRect place;
        int delay = -1;
        int disposal = 0;
    };
    void release();
    void prepareBackBuffer(QSize size);
    void run();
    void drawFrame(const Frame &frame, QImage &saved);
    void dispose(const Frame &frame, QImage &saved);

    std::vector<Frame> frames_;
    QImage single_;
    QSize size_;
    QColor background_;
    mutable std::mutex mutex_; // guards the back buffer
    QImage back_;
    std::mutex waitMutex_;
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    std::atomic<int> current_{0};
    std::atomic<int> drawn_{0};
    std::thread thread_;
};
