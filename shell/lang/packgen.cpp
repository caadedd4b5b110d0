// Draws the pictures every language pack carries: the toolbar strip and its
// hot variant, the tree's image strip, the two pane icons, the file-type
// icons used when the desktop theme has none, and the busy animation.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <vector>

namespace {

using Glyph = std::function<void(QPainter &, const QRectF &)>;

void disk(QPainter &p, const QRectF &r, QColor body) {
    QRectF box = r.adjusted(r.width() * 0.08, r.height() * 0.22, -r.width() * 0.08, -r.height() * 0.22);
    p.setPen(QPen(body.darker(170), std::max(1.0, r.width() / 24)));
    p.setBrush(body);
    p.drawRoundedRect(box, box.height() * 0.2, box.height() * 0.2);
    p.setBrush(QColor(60, 220, 90));
    double d = box.height() * 0.22;
    p.drawEllipse(QRectF(box.right() - 2.2 * d, box.center().y() - d / 2, d, d));
}

void folder(QPainter &p, const QRectF &r, QColor c) {
    QPainterPath path;
    double x = r.left() + r.width() * 0.06, y = r.top() + r.height() * 0.2;
    double w = r.width() * 0.88, h = r.height() * 0.66;
    path.moveTo(x, y + h);
    path.lineTo(x, y);
    path.lineTo(x + w * 0.38, y);
    path.lineTo(x + w * 0.46, y + h * 0.14);
    path.lineTo(x + w, y + h * 0.14);
    path.lineTo(x + w, y + h);
    path.closeSubpath();
    p.setPen(QPen(c.darker(160), std::max(1.0, r.width() / 24)));
    p.setBrush(c);
    p.drawPath(path);
}

void document(QPainter &p, const QRectF &r, QColor c, const QString &mark = {}) {
    double x = r.left() + r.width() * 0.18, y = r.top() + r.height() * 0.06;
    double w = r.width() * 0.64, h = r.height() * 0.88, f = w * 0.32;
    QPainterPath path;
    path.moveTo(x, y);
    path.lineTo(x + w - f, y);
    path.lineTo(x + w, y + f);
    path.lineTo(x + w, y + h);
    path.lineTo(x, y + h);
    path.closeSubpath();
    p.setPen(QPen(QColor(90, 90, 90), std::max(1.0, r.width() / 24)));
    p.setBrush(Qt::white);
    p.drawPath(path);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRect(QRectF(x + w * 0.15, y + h * 0.45, w * 0.7, h * 0.38));
}

void arrow(QPainter &p, QPointF from, QPointF to, QColor c, double width) {
    p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(from, to);
    QLineF line(to, from);
    for (double turn : {30.0, -30.0}) {
        QLineF head = line;
        head.setLength(width * 2.2);
        head.setAngle(line.angle() + turn);
        p.drawLine(head);
    }
}

void magnifier(QPainter &p, const QRectF &r, QColor c) {
    double d = r.width() * 0.45;
    p.setPen(QPen(c, r.width() / 10, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(QColor(220, 240, 255));
    p.drawEllipse(QRectF(r.left() + r.width() * 0.12, r.top() + r.height() * 0.12, d, d));
    p.drawLine(QPointF(r.left() + r.width() * 0.5, r.top() + r.height() * 0.5),
               QPointF(r.right() - r.width() * 0.12, r.bottom() - r.height() * 0.12));
}

void badge(QPainter &p, const QRectF &r, QColor c, const char *sign) {
    double d = r.width() * 0.42;
    QRectF b(r.right() - d, r.bottom() - d, d, d);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(b);
    p.setPen(QPen(Qt::white, d / 6, Qt::SolidLine, Qt::RoundCap));
    QPointF m = b.center();
    double a = d * 0.28;
    if (sign[0] == '+' || sign[0] == '-')
        p.drawLine(m - QPointF(a, 0), m + QPointF(a, 0));
    if (sign[0] == '+')
        p.drawLine(m - QPointF(0, a), m + QPointF(0, a));
    if (sign[0] == 'v') {
        p.drawLine(m + QPointF(-a, 0), m + QPointF(-a / 3, a * 0.8));
        p.drawLine(m + QPointF(-a / 3, a * 0.8), m + QPointF(a, -a * 0.8));
    }
}

const QColor kBlue(50, 100, 190), kGrey(150, 155, 165), kGold(235, 190, 70), kRed(210, 50, 40),
    kGreen(40, 150, 70), kPurple(120, 80, 170);

// One glyph per toolbar button, in the order of toolbar.txt.
std::vector<Glyph> toolbarGlyphs() {
    return {
        [](QPainter &p, const QRectF &r) { document(p, r, kBlue); arrow(p, {r.left() + r.width() * .5, r.bottom() - 2}, {r.left() + r.width() * .5, r.top() + r.height() * .5}, kGreen, r.width() / 10); },
        [](QPainter &p, const QRectF &r) { disk(p, r, kGrey); badge(p, r, kBlue, "+"); },
        [](QPainter &p, const QRectF &r) { disk(p, r, kGrey); p.setPen(QPen(kRed, 2, Qt::DashLine)); p.setBrush(Qt::NoBrush); p.drawRect(r.adjusted(r.width() * .25, r.height() * .15, -r.width() * .25, -r.height() * .15)); },
        [](QPainter &p, const QRectF &r) { disk(p, r, kGrey); magnifier(p, r.adjusted(r.width() * .3, r.height() * .3, 0, 0), kBlue); },
        [](QPainter &p, const QRectF &r) { document(p, r, kGreen); arrow(p, {r.center().x(), r.top() + 4}, {r.center().x(), r.center().y() + 4}, kBlue, r.width() / 12); },
        [](QPainter &p, const QRectF &r) { document(p, r, kGreen); arrow(p, {r.center().x(), r.center().y() + 4}, {r.center().x(), r.top() + 4}, kBlue, r.width() / 12); },
        [](QPainter &p, const QRectF &r) {
            for (int i = 0; i < 3; ++i)
                disk(p, QRectF(r.left(), r.top() + i * r.height() / 4 - r.height() / 8, r.width(), r.height() * .6), kPurple.lighter(100 + 20 * i));
            badge(p, r, kGreen, "+");
        },
        [](QPainter &p, const QRectF &r) { disk(p, QRectF(r.left(), r.top(), r.width() * .55, r.height()), kGrey); disk(p, QRectF(r.left() + r.width() * .45, r.top(), r.width() * .55, r.height()), kGrey); },
        [](QPainter &p, const QRectF &r) { disk(p, r, kGrey); arrow(p, {r.left() + 4, r.center().y()}, {r.right() - 4, r.center().y()}, kGold.darker(130), r.width() / 10); },
        [](QPainter &p, const QRectF &r) {
            QPolygonF oct;
            for (int i = 0; i < 8; ++i) {
                double a = (22.5 + 45 * i) * M_PI / 180;
                oct << r.center() + QPointF(std::cos(a), std::sin(a)) * r.width() * 0.42;
            }
            p.setPen(QPen(Qt::white, r.width() / 16));
            p.setBrush(kRed);
            p.drawPolygon(oct);
            p.setPen(QPen(Qt::white, r.width() / 9, Qt::SolidLine, Qt::RoundCap));
            double a = r.width() * 0.16;
            p.drawLine(r.center() - QPointF(a, a), r.center() + QPointF(a, a));
            p.drawLine(r.center() - QPointF(a, -a), r.center() + QPointF(a, -a));
        },
        [](QPainter &p, const QRectF &r) { document(p, r.adjusted(-4, 0, -8, 0), kBlue); document(p, r.adjusted(8, 4, 4, 4), kGold); },
        [](QPainter &p, const QRectF &r) {
            p.setPen(Qt::NoPen);
            p.setBrush(kBlue);
            p.drawEllipse(r.adjusted(r.width() * .1, r.height() * .1, -r.width() * .1, -r.height() * .1));
            p.setBrush(Qt::white);
            double w = r.width() * .1;
            p.drawRect(QRectF(r.center().x() - w / 2, r.center().y() - w * .6, w, w * 3));
            p.drawEllipse(QRectF(r.center().x() - w * .6, r.top() + r.height() * .22, w * 1.2, w * 1.2));
        },
        [](QPainter &p, const QRectF &r) {
            folder(p, r, kGold);
            p.setPen(QPen(kBlue, r.width() / 10));
            p.setBrush(Qt::NoBrush);
            p.drawArc(r.adjusted(r.width() * .3, r.height() * .3, -r.width() * .1, -r.height() * .1), 30 * 16, 280 * 16);
        },
        [](QPainter &p, const QRectF &r) { folder(p, r, kGold); magnifier(p, r.adjusted(r.width() * .3, r.height() * .3, 0, 0), kRed); },
        [](QPainter &p, const QRectF &r) { folder(p, r, kGold); arrow(p, {r.center().x() - 4, r.center().y()}, {r.right() - 2, r.center().y()}, kGreen, r.width() / 10); },
        [](QPainter &p, const QRectF &r) {
            QRectF box = r.adjusted(r.width() * .2, r.height() * .2, -r.width() * .2, -r.height() * .2);
            p.setPen(QPen(kBlue.darker(150), r.width() / 20));
            p.setBrush(Qt::white);
            p.drawRect(box);
            badge(p, r, kGreen, "v");
        },
        [](QPainter &p, const QRectF &r) {
            p.setPen(QPen(Qt::white, r.width() / 16));
            p.setBrush(kRed);
            p.drawRoundedRect(r.adjusted(r.width() * .15, r.height() * .15, -r.width() * .15, -r.height() * .15), 6, 6);
        },
    };
}

// The tree's image strip: 0 folder, 1 open folder, 2 file, 3 found file,
// 4 metafile, 5 disk image, 6 region, 7 RAID, 8 logical volume, 9 partition,
// 10 found partition, 11 warning, 12 volume root, 13 device.
std::vector<Glyph> treeGlyphs() {
    return {
        [](QPainter &p, const QRectF &r) { folder(p, r, kGold); },
        [](QPainter &p, const QRectF &r) { folder(p, r, kGold.lighter(120)); },
        [](QPainter &p, const QRectF &r) { document(p, r, kGrey); },
        [](QPainter &p, const QRectF &r) { document(p, r, kRed); },
        [](QPainter &p, const QRectF &r) { document(p, r, kPurple); },
        [](QPainter &p, const QRectF &r) { document(p, r, kBlue); },
        [](QPainter &p, const QRectF &r) { disk(p, r, kGold); },
        [](QPainter &p, const QRectF &r) { disk(p, r, kPurple); },
        [](QPainter &p, const QRectF &r) { disk(p, r, kGreen); },
        [](QPainter &p, const QRectF &r) { disk(p, r, kBlue.lighter(140)); },
        [](QPainter &p, const QRectF &r) { disk(p, r, kGreen.lighter(140)); },
        [](QPainter &p, const QRectF &r) { p.setPen(Qt::NoPen); p.setBrush(kGold); p.drawPolygon(QPolygonF({QPointF(r.center().x(), r.top() + 1), QPointF(r.right() - 1, r.bottom() - 1), QPointF(r.left() + 1, r.bottom() - 1)})); },
        [](QPainter &p, const QRectF &r) { disk(p, r, kBlue); },
        [](QPainter &p, const QRectF &r) { disk(p, r, kGrey); },
    };
}

QImage strip(const std::vector<Glyph> &glyphs, int w, int h, QColor background, bool hot) {
    QImage image(w * int(glyphs.size()), h, QImage::Format_ARGB32);
    image.fill(background);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, background.alpha() == 0);
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        QRectF cell(double(i) * w, 0, w, h);
        double side = std::min(w, h) * 0.82;
        QRectF square(cell.center().x() - side / 2, cell.center().y() - side / 2, side, side);
        if (hot) {
            p.setPen(QPen(QColor(90, 140, 220), 1));
            p.setBrush(QColor(215, 230, 250));
            p.drawRoundedRect(cell.adjusted(1, 1, -1, -1), 4, 4);
        }
        glyphs[i](p, square);
    }
    return image;
}

// GIF with a 4-colour table, written with a clear code after every two
// literals so that codes stay 3 bits wide and need no dictionary.
class GifWriter {
public:
    explicit GifWriter(int w, int h) : w_(w), h_(h) {
        put("GIF89a");
        le16(w);
        le16(h);
        bytes_.push_back(char(0xF1)); // global table of 4 colours
        bytes_.push_back(0);
        bytes_.push_back(0);
        const unsigned char table[] = {255, 255, 255, 200, 210, 225, 120, 160, 225, 30, 80, 170};
        bytes_.append(reinterpret_cast<const char *>(table), sizeof table);
        put("\x21\xFF\x0BNETSCAPE2.0\x03\x01");
        le16(0);
        bytes_.push_back(0);
    }
    void frame(const std::vector<unsigned char> &pixels, int delayCs) {
        put("\x21\xF9\x04");
        bytes_.push_back(0x04);
        le16(delayCs);
        bytes_.push_back(0);
        bytes_.push_back(0);
        bytes_.push_back(0x2C);
        le16(0);
        le16(0);
        le16(w_);
        le16(h_);
        bytes_.push_back(0);
        bytes_.push_back(2); // minimum code size
        std::string data;
        unsigned long bits = 0;
        int count = 0;
        auto code = [&](unsigned c) {
            bits |= static_cast<unsigned long>(c) << count;
            count += 3;
            while (count >= 8) {
                data.push_back(char(bits & 0xFF));
                bits >>= 8;
                count -= 8;
            }
        };
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            if (i % 2 == 0)
                code(4);
            code(pixels[i]);
        }
        code(5);
        if (count > 0)
            data.push_back(char(bits & 0xFF));
        for (std::size_t at = 0; at < data.size(); at += 255) {
            std::size_t n = std::min<std::size_t>(255, data.size() - at);
            bytes_.push_back(char(n));
            bytes_.append(data, at, n);
        }
        bytes_.push_back(0);
    }
    std::string finish() {
        bytes_.push_back(0x3B);
        return bytes_;
    }

private:
    void put(const char *s) { bytes_.append(s, std::strlen(s)); }
    void put(const char *s, std::size_t n) { bytes_.append(s, n); }
    void le16(int v) {
        bytes_.push_back(char(v & 0xFF));
        bytes_.push_back(char((v >> 8) & 0xFF));
    }
    int w_, h_;
    std::string bytes_;
};

std::string busyAnimation() {
    const int size = 32, dots = 8;
    GifWriter gif(size, size);
    for (int f = 0; f < dots; ++f) {
        std::vector<unsigned char> pixels(size * size, 0);
        for (int d = 0; d < dots; ++d) {
            double a = 2 * M_PI * d / dots;
            double cx = 16 + 10 * std::cos(a), cy = 16 + 10 * std::sin(a);
            int age = (f - d + dots) % dots;
            unsigned char colour = age == 0 ? 3 : age <= 2 ? 2 : 1;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    if ((x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy) <= 8.0)
                        pixels[y * size + x] = colour;
        }
        gif.frame(pixels, 10);
    }
    return gif.finish();
}

// File-type icons by the first part of a MIME type name.
void fileTypeIcons(const QString &dir) {
    struct Kind {
        const char *name;
        QColor colour;
    } kinds[] = {{"generic", kGrey}, {"text", kBlue}, {"image", kGreen}, {"audio", kPurple},
                 {"video", kRed},    {"archive", kGold}, {"disk", QColor(80, 80, 80)}, {"document", kBlue.darker(130)}};
    for (const Kind &k : kinds) {
        QImage icon(16, 16, QImage::Format_ARGB32);
        icon.fill(Qt::transparent);
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        if (QString(k.name) == "disk")
            disk(p, QRectF(0, 0, 16, 16), kGrey);
        else
            document(p, QRectF(0, 0, 16, 16), k.colour);
        p.end();
        icon.save(dir + "/type-" + k.name + ".png");
    }
    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    folder(p, QRectF(0, 0, 16, 16), kGold);
    p.end();
    icon.save(dir + "/type-folder.png");
}

} // namespace

// A 256-byte language file whose byte 219 selects the pack.
int writeLanguageFile(const char *path, int value) {
    std::string bytes(256, '\0');
    bytes[219] = static_cast<char>(value);
    std::FILE *file = std::fopen(path, "wb");
    bool ok = file && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file)
        ok = std::fclose(file) == 0 && ok;
    return ok ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--language-file") == 0)
        return writeLanguageFile(argv[2], std::atoi(argv[3]));
    if (argc != 2) {
        std::fprintf(stderr, "usage: keelstone-packgen OUTPUT-DIR\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    bool ok = strip(toolbarGlyphs(), 55, 48, Qt::transparent, false).save(out + "/toolbar140.png") &&
              strip(toolbarGlyphs(), 55, 48, Qt::transparent, true).save(out + "/toolbar307.png") &&
              strip(treeGlyphs(), 16, 16, QColor(255, 0, 255), false).save(out + "/bitmap135.png");
    QImage log = strip({treeGlyphs()[2]}, 16, 16, Qt::transparent, false);
    QImage props = strip({toolbarGlyphs()[11]}, 16, 16, Qt::transparent, false);
    ok = ok && log.save(out + "/icon166.png") && props.save(out + "/icon168.png");
    fileTypeIcons(out);
    QFile gif(out + "/busy.gif");
    std::string bytes = busyAnimation();
    ok = ok && gif.open(QIODevice::WriteOnly) && gif.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
    if (!ok) {
        std::fprintf(stderr, "keelstone-packgen: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
