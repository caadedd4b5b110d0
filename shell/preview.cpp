#include "shell/preview.h"

#include "jobs/gif_frames.h"
#include "jobs/hex_picture.h"
#include "shell/picturex.h"
#include "shell/langpack.h"

#include <Magick++.h>

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <mutex>

namespace {

// Limits for pictures read from evidence: a few bytes may declare any size.
constexpr MagickCore::MagickSizeType kMaxSide = 16384;
constexpr MagickCore::MagickSizeType kMaxPixels = 32ull << 20;
constexpr MagickCore::MagickSizeType kMaxMemory = 256ull << 20;

void setUpKit() {
    static std::once_flag once;
    std::call_once(once, [] {
        Magick::InitializeMagick(nullptr);
        Magick::ResourceLimits::width(kMaxSide);
        Magick::ResourceLimits::height(kMaxSide);
        Magick::ResourceLimits::area(kMaxPixels);
        Magick::ResourceLimits::memory(kMaxMemory);
        Magick::ResourceLimits::map(kMaxMemory);
        Magick::ResourceLimits::disk(0);
        Magick::ResourceLimits::listLength(64);
    });
}

// The kit's text without the program name in front and the source position
// behind: "improper image header".
QString kitMessage(const char *what) {
    QString text = QString::fromLocal8Bit(what);
    if (int at = int(text.indexOf(" @ ")); at >= 0)
        text.truncate(at);
    if (int colon = int(text.indexOf(": ")); colon >= 0)
        text = text.mid(colon + 2);
    text.remove(" `'");
    return text.trimmed();
}

QImage toQImage(Magick::Image &picture) {
    std::size_t width = picture.columns(), height = picture.rows();
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || width * height > kMaxPixels)
        return {};
    QImage image(int(width), int(height), QImage::Format_RGBA8888);
    if (image.isNull())
        return {};
    picture.write(0, 0, width, height, "RGBA", Magick::CharPixel, image.bits());
    return image;
}

} // namespace

DecodedPicture decodePicture(const QString &type, const std::uint8_t *bytes, std::size_t count) {
    DecodedPicture result;
    ks::picture::Format format = ks::picture::formatOfType(type.toStdString());
    if (format.code == 0)
        format = ks::picture::formatOfContent(bytes, count);
    if (format.code == 0)
        return result;
    result.format = QString::fromLatin1(format.name);
    if (!bytes || count == 0) {
        result.problem = "no data";
        return result;
    }
    setUpKit();
    try {
        Magick::CoderInfo coder(format.name);
        if (!coder.isReadable()) {
            result.problem = "this system has no decoder for the format";
            return result;
        }
    } catch (const std::exception &) {
        result.problem = "this system has no decoder for the format";
        return result;
    }
    Magick::Image picture;
    try {
        picture.quiet(false);
        picture.magick(format.name);
        Magick::Blob blob(bytes, count);
        picture.read(blob);
    } catch (const Magick::Warning &warning) {
        // Decoded with damage (a truncated file, say): show what came out.
        result.problem = kitMessage(warning.what());
    } catch (const std::exception &error) {
        result.problem = kitMessage(error.what());
        return result;
    }
    try {
        result.image = toQImage(picture);
    } catch (const std::exception &error) {
        result.problem = kitMessage(error.what());
        result.image = QImage();
    }
    if (result.image.isNull() && result.problem.isEmpty())
        result.problem = "the picture is empty or too large";
    if (!result.image.isNull() && format.code == 2 && ks::picture::splitGif(bytes, count).frames.size() > 1)
        result.animation = QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(count));
    return result;
}

QString previewFailureLine(const QString &name, const QString &type, const DecodedPicture &picture) {
    if (!picture.image.isNull())
        return QString();
    if (picture.format.isEmpty())
        return QString("File preview: %1: no picture format is known for the type \"%2\"").arg(name, type);
    return QString("File preview: %1 could not be decoded as %2: %3").arg(name, picture.format, picture.problem);
}

CFileViewDlg::CFileViewDlg(const keelstone::LanguagePack &pack, const QString &name, DecodedPicture picture,
                           QWidget *parent)
    : QDialog(parent), picture_(std::move(picture)) {
    QString title = QString("%1 - %2").arg(pack.string(20405), name);
    if (!picture_.image.isNull())
        title += QString(" (%1 x %2, %3)").arg(picture_.image.width()).arg(picture_.image.height()).arg(picture_.format);
    else
        failure_ = pack.string(20406);
    setWindowTitle(title);
    // Room for the whole picture where the screen allows it.
    QSize wanted = picture_.image.isNull() ? QSize(360, 240) : picture_.image.size() + QSize(40, 40);
    QSize most(1024, 768);
    if (QScreen *screen = QGuiApplication::primaryScreen())
        most = screen->availableGeometry().size() * 9 / 10;
    resize(std::clamp(wanted.width(), 300, std::max(300, most.width())),
           std::clamp(wanted.height(), 200, std::max(200, most.height())));
    if (!picture_.animation.isEmpty()) {
        animation_ = new CPictureEx(this);
        if (animation_->load(picture_.animation)) {
            animation_->move(pictureOrigin());
            animation_->play();
        } else {
            delete animation_;
            animation_ = nullptr;
        }
    }
}

QPoint CFileViewDlg::pictureOrigin() const {
    ks::picture::Point at = ks::picture::placement(picture_.image.width(), picture_.image.height(), width(), height());
    return QPoint(at.x, at.y);
}

void CFileViewDlg::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.fillRect(rect(), QBrush(QColor(191, 191, 191), Qt::DiagCrossPattern));
    if (!picture_.image.isNull()) {
        if (!animation_)
            painter.drawImage(pictureOrigin(), picture_.image);
        return;
    }
    QRect box = painter.fontMetrics().boundingRect(rect().adjusted(20, 20, -20, -20), Qt::AlignCenter | Qt::TextWordWrap,
                                                   failure_);
    painter.fillRect(box.adjusted(-8, -6, 8, 6), Qt::white);
    painter.setPen(Qt::black);
    painter.drawText(box, Qt::AlignCenter | Qt::TextWordWrap, failure_);
}

void CFileViewDlg::resizeEvent(QResizeEvent *event) {
    QDialog::resizeEvent(event);
    if (animation_)
        animation_->move(pictureOrigin());
    update();
}
