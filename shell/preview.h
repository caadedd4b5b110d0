// The picture preview of a file: decoding its first bytes with the imaging
// kit (any thread), and the dialog that shows the result on a hatched ground.
#pragma once

#include <QDialog>
#include <QImage>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace keelstone {
class LanguagePack;
}

struct DecodedPicture {
    QImage image;     // null when nothing could be decoded
    QString format;   // the kit's format name; empty for an unknown type
    QString problem;  // why decoding failed, or what it warned about
    QByteArray animation; // a GIF of two or more frames: its bytes, played in the preview
};

// Decodes bytes as the picture format the type text stands for, or, where
// it stands for none (an unknown or upper-case type), as the format the
// bytes themselves show. Safe on any
// thread; the kit's resource limits are set before the first decode, so a
// picture that claims a huge size fails instead of taking all memory.
DecodedPicture decodePicture(const QString &type, const std::uint8_t *bytes, std::size_t count);

// The log line for a preview that shows no picture; empty when it shows one.
QString previewFailureLine(const QString &name, const QString &type, const DecodedPicture &picture);

class CPictureEx;

class CFileViewDlg : public QDialog {
    Q_OBJECT
public:
    CFileViewDlg(const keelstone::LanguagePack &pack, const QString &name, DecodedPicture picture,
                 QWidget *parent = nullptr);
    const QImage &image() const { return picture_.image; }
    // Where the picture's top-left corner is drawn in the current size.
    QPoint pictureOrigin() const;
    // The animation control of a GIF with several frames, or null.
    CPictureEx *animation() const { return animation_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    DecodedPicture picture_;
    QString failure_;
    CPictureEx *animation_ = nullptr;
};
