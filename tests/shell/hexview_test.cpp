#include "fixture.h"

#include "base/log.h"
#include "jobs/hex_device.h"
#include "jobs/job_flags.h"
#include "shell/app.h"
#include "shell/deviceview.h"
#include "shell/dialogs.h"
#include "shell/hexedit.h"
#include "shell/hexview.h"
#include "shell/langpack.h"
#include "shell/outputwnd.h"
#include "shell/picturex.h"
#include "shell/preview.h"
#include "shell/volumeview.h"
#include "jobs/sources.h"
#include "gif_bytes.h"
#include "vmfs_builder.h"

#include <QBuffer>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>

#include <fstream>

using ks::hex::Area;
using ks::test::TempDir;
namespace build = ks::build;

namespace {

QByteArray encoded(const char *format, int width = 40, int height = 30) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor(x * 6, y * 8, 128));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A BMP header that declares a picture of width x height at 24 bits.
QByteArray hugeBmp(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> b(54 + 64, 0);
    b[0] = 'B';
    b[1] = 'M';
    ks::test::putLe32(b, 2, std::uint32_t(b.size()));
    ks::test::putLe32(b, 10, 54);
    ks::test::putLe32(b, 14, 40);
    ks::test::putLe32(b, 18, width);
    ks::test::putLe32(b, 22, height);
    ks::test::putLe16(b, 26, 1);
    ks::test::putLe16(b, 28, 24);
    return QByteArray(reinterpret_cast<const char *>(b.data()), qsizetype(b.size()));
}

// The buffer as the viewers get it: the file's head in 2 MiB of zeros.
std::vector<std::uint8_t> head(const QByteArray &file) {
    std::vector<std::uint8_t> bytes(2097152, 0);
    std::copy(file.begin(), file.end(), bytes.begin());
    return bytes;
}

// Four frames on a 2 by 2 screen, one pixel each, with delays of 0, 4, 5
// and 50 hundredths.
QByteArray animatedGif() {
    ks::test::GifBytes gif(2, 2);
    gif.application()
        .control(0, 1).image(0, 0, 0xFF0000)
        .control(4, 1).image(1, 0, 0x00FF00)
        .control(5, 2).image(0, 1, 0x0000FF)
        .control(50, 0).image(1, 1, 0xFFFF00)
        .end();
    return QByteArray(gif.bytes.data(), qsizetype(gif.bytes.size()));
}

build::Node fileWith(const std::string &name, const QByteArray &bytes) {
    build::Node node = build::file(name, std::uint64_t(bytes.size()), 1);
    node.content = [bytes](std::uint64_t offset, std::uint8_t *out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = offset + i < std::uint64_t(bytes.size()) ? std::uint8_t(bytes[qsizetype(offset + i)]) : 0;
    };
    return node;
}

} // namespace

class HexViewTest : public QObject {
    Q_OBJECT

    TempDir dir_;
    QString image_, bigImage_;
    std::unique_ptr<CKeelstoneApp> app_;
    static constexpr std::int64_t kBigSize = 6ll << 30;

    CMainFrame &frame() { return app_->frame(); }
    CKeelstoneRightListCtrl *fileList() { return frame().tab(1)->right; }
    VolumeView *volumeView() { return frame().tab(1)->left->volumeView(); }

    QStringList log() {
        QStringList lines;
        for (const ks::LogRow &row : frame().log()->rows())
            lines << QString::fromStdString(row.source + "|" + row.message);
        return lines;
    }

    void selectFile(const QString &name) {
        fileList()->clearSelection();
        for (int i = 0; i < fileList()->topLevelItemCount(); ++i)
            if (fileList()->topLevelItem(i)->text(0) == name)
                fileList()->selectItem(fileList()->topLevelItem(i));
    }

    // Runs a file-list command and hands the modal dialog it opens to fn.
    template <typename D>
    bool viewerOf(int command, const QString &name, std::function<void(D *)> fn) {
        selectFile(name);
        bool seen = false;
        shelltest::whenModal<D>([&](D *dialog) {
            seen = true;
            fn(dialog);
            dialog->reject();
        });
        volumeView()->onListCommand(command);
        return QTest::qWaitFor([&] { return seen && !ks::jobBusy.load(); }, 60000) && seen;
    }

    // A 2 MiB source whose byte i is the low byte of i / 16 + i.
    static ks::hex::BufferSource patternSource(std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = std::uint8_t(i / 16 + i);
        return ks::hex::BufferSource(std::move(bytes));
    }

private slots:
    void initTestCase() {
        build::VolumeSpec spec;
        spec.container = build::Container::Mbr;
        QByteArray png = encoded("PNG");
        spec.root = {
            build::file("notes.txt", 100, 3),
            build::file("big.vmdk", 5u << 20, 4),
            fileWith("photo.png", png),
            fileWith("photo.bmp", encoded("BMP")),
            fileWith("cut.png", png.left(png.size() / 2)),
            fileWith("noise.gif", QByteArray(3000, '\x5A')),
            fileWith("anim.gif", animatedGif()),
            build::directory("vms", {}),
        };
        std::string path = (dir_ / "datastore.img").string();
        build::writeVolume(path, spec);
        image_ = QString::fromStdString(path);

        // A sparse 6 GiB image with marks past 4 GiB and in its last sector.
        bigImage_ = QString::fromStdString((dir_ / "big.img").string());
        {
            std::ofstream out(bigImage_.toStdString(), std::ios::binary);
            out.seekp(5ll << 30);
            out.write("FIVE-GiB", 8);
            out.seekp(kBigSize - 512);
            out.write("LAST", 4);
            out.seekp(kBigSize - 1);
            out.put('\0');
        }

        app_ = CKeelstoneApp::start(shelltest::programFolder(dir_, 2), {image_, bigImage_},
                                    [](ks::DeviceList &, ks::LogSink *) {});
        QVERIFY(app_);
        frame().show();
        CKeelstoneLeftTreeCtrl *devices = frame().deviceTab()->left;
        CKeelstoneCtrlCtrl::Item *vmfs = nullptr;
        for (int i = 0; i < devices->topLevelItem(0)->childCount(); ++i)
            if (devices->topLevelItem(0)->child(i)->text(2) == "VMFS")
                vmfs = devices->topLevelItem(0)->child(i);
        QVERIFY(vmfs);
        devices->selectItem(vmfs);
        devices->handleDoubleClick(vmfs);
        QCOMPARE(frame().tabs()->count(), 2);
        QVERIFY(QTest::qWaitFor([] { return !ks::jobBusy.load(); }, 60000));
        CKeelstoneLeftTreeCtrl *volume = frame().tab(1)->left;
        CKeelstoneCtrlCtrl::Item *root = nullptr;
        for (int i = 0; i < volume->rootItem()->childCount(); ++i)
            if (volume->rootItem()->child(i)->text(0) == "Root")
                root = volume->rootItem()->child(i);
        QVERIFY(root);
        volume->selectItem(root);
        volume->volumeView()->itemClicked(root);
        QVERIFY(fileList()->topLevelItemCount() >= 5);
    }

    void cleanupTestCase() { app_.reset(); }

    void controlDrawsRowsSeparatorsAndMarks() {
        ks::hex::BufferSource source = patternSource(2097152);
        CHexEdit hex;
        hex.resize(700, 30 * hex.lineHeight() + 4);
        hex.show();
        QVERIFY(QTest::qWaitForWindowExposed(&hex, 60000));
        hex.load(&source);
        QVERIFY(hex.pageLines() > 20);
        unsigned page = hex.pageLines();

        // The row of 0x1F0 is followed by a separator and the row of 0x200.
        hex.scrollToOffset(0x1E0);
        auto lines = hex.shownLines();
        QCOMPARE(lines.at(1).offset, quint64(0x1F0));
        QVERIFY(lines.at(2).separator);
        QCOMPARE(lines.at(3).offset, quint64(0x200));
        QCOMPARE(hex.shownLines().size(), std::size_t(page));

        // A click on a hex digit places the caret; a drag marks a range.
        QPoint from = *hex.cellPosition(0x203, Area::HexLow) + QPoint(2, 2);
        QPoint to = *hex.cellPosition(0x205, Area::Text) + QPoint(2, 2);
        QTest::mousePress(hex.viewport(), Qt::LeftButton, {}, from);
        QCOMPARE(hex.currentOffset(), quint64(0x203));
        QCOMPARE(hex.currentArea(), Area::HexLow);
        QTest::mouseMove(hex.viewport(), to);
        QTest::mouseRelease(hex.viewport(), Qt::LeftButton, {}, to);
        QCOMPARE(hex.selection().first(), quint64(0x203));
        QCOMPARE(hex.selection().last(), quint64(0x205));
        // Shift extends the same range backwards.
        QTest::mouseClick(hex.viewport(), Qt::LeftButton, Qt::ShiftModifier,
                          *hex.cellPosition(0x1F8, Area::Offset) + QPoint(2, 2));
        QCOMPARE(hex.selection().start, qint64(0x203));
        QCOMPARE(hex.selection().end, qint64(0x1F0));
        // A click on the separator hits nothing and keeps the range.
        QTest::mouseClick(hex.viewport(), Qt::LeftButton, {}, QPoint(20, 2 * hex.lineHeight() + 3));
        QCOMPARE(hex.selection().end, qint64(0x1F0));

        // Marked hex cells are drawn on the marking colour, and the blank
        // after the range's last byte is not.
        QTest::mouseClick(hex.viewport(), Qt::LeftButton, {}, *hex.cellPosition(0x204, Area::HexHigh) + QPoint(2, 2));
        QTest::mouseClick(hex.viewport(), Qt::LeftButton, Qt::ShiftModifier,
                          *hex.cellPosition(0x206, Area::HexHigh) + QPoint(2, 2));
        QImage shot = hex.viewport()->grab().toImage();
        int w = hex.cellWidth();
        QPoint between = *hex.cellPosition(0x204, Area::HexLow) + QPoint(w + w / 2, 1);
        QPoint after = *hex.cellPosition(0x206, Area::HexLow) + QPoint(w + w / 2, 1);
        QCOMPARE(shot.pixelColor(between), QColor(188, 184, 232));
        QCOMPARE(shot.pixelColor(after), QColor(Qt::white));
        QPoint text = *hex.cellPosition(0x205, Area::Text) + QPoint(1, 1);
        QCOMPARE(shot.pixelColor(text), hex.palette().color(QPalette::Highlight));

        // Each wheel message toward the user moves one row, up to the page
        // that ends with the last row.
        hex.scrollToOffset(0);
        auto wheel = [&](int delta) {
            QWheelEvent event(QPointF(50, 50), hex.mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, delta),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(hex.viewport(), &event);
        };
        wheel(-1);
        QCOMPARE(hex.topOffset(), quint64(16));
        wheel(-480);
        QCOMPARE(hex.topOffset(), quint64(32));
        wheel(120);
        QCOMPARE(hex.topOffset(), quint64(16));
        hex.verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
        std::uint64_t last = hex.topOffset();
        wheel(-120);
        QCOMPARE(hex.topOffset(), last);
        QCOMPARE(hex.shownLines().back().offset, quint64(2097152 - 16));
        // A page down shows the row after the last one shown.
        hex.scrollToOffset(0);
        std::uint64_t next = hex.shownLines().back().offset + 16;
        hex.verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
        QCOMPARE(hex.topOffset(), next);

        // A control without data ignores the mouse.
        hex.load(nullptr);
        QTest::mouseClick(hex.viewport(), Qt::LeftButton, {}, QPoint(100, 5));
        QCOMPARE(hex.currentOffset(), quint64(0));
        QVERIFY(!hex.hitTest(QPoint(100, 5)));
    }

    void hexViewOfAFileShowsItsFirstTwoMiB() {
        struct Case {
            QString name;
            std::uint64_t size;
            std::uint32_t seed;
        };
        for (const Case &c : {Case{"notes.txt", 100, 3}, Case{"big.vmdk", 5u << 20, 4}}) {
            quint64 length = 0;
            bool sameBytes = true;
            int lines = int(log().size());
            QString size, title, fileSize;
            std::optional<std::uint64_t> end;
            bool reloaded = false;
            QVERIFY(viewerOf<CHexViewDlg>(32796, c.name, [&](CHexViewDlg *d) {
                length = d->hex->length();
                end = d->hex->dataEnd();
                fileSize = d->fileSizeLabel->text();
                // Reload (32668, its button) goes back to the top.
                d->hex->scrollToOffset(4096);
                d->reloadButton->click();
                reloaded = d->hex->topOffset() == 0;
                size = d->sizeField->text();
                title = d->windowTitle();
                std::vector<std::uint8_t> bytes(2097152);
                d->hex->source()->read(0, bytes.data(), bytes.size());
                for (std::size_t i = 0; i < bytes.size() && sameBytes; ++i)
                    sameBytes = bytes[i] == (i < c.size ? build::patternByte(i, c.seed) : 0);
                // The first rows as drawn.
                QCOMPARE(d->hex->shownLines().at(0).offset, quint64(0));
            }));
            QCOMPARE(length, quint64(2097152));
            QCOMPARE(size, QString("2.0 MB"));
            QVERIFY(reloaded);
            // The file's own size; its end marked where it falls inside the buffer.
            QVERIFY2(fileSize.contains(QLocale(QLocale::English).toString(qulonglong(c.size))), qPrintable(fileSize));
            QCOMPARE(end, c.size < 2097152 ? std::optional<std::uint64_t>(c.size) : std::nullopt);
            QVERIFY2(sameBytes, qPrintable(c.name));
            QVERIFY(title.endsWith(c.name));
            // A file shorter than the head is read for its length: no error.
            QCOMPARE(log().mid(lines).filter("error|"), QStringList());
        }
        QVERIFY(!ks::jobBusy);
    }

    void viewersRefuseWhileAJobRuns() {
        selectFile("notes.txt");
        ks::jobBusy = true;
        int lines = int(log().size());
        volumeView()->onListCommand(32796);
        volumeView()->onListCommand(32798);
        ks::jobBusy = false;
        QCOMPARE(log().mid(lines), (QStringList{"warning|The other threads is working,please wait...",
                                                "warning|The other threads is working,please wait..."}));
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(!frame().tab(1)->left->progress()->isVisible());
    }

    void previewThroughTheFileList() {
        // The BMP decoder checks its header's file size against the bytes it
        // gets, so the preview hands it the file's size, not the whole buffer.
        for (const char *name : {"photo.png", "photo.bmp"}) {
            QSize size;
            QPoint origin;
            QColor corner;
            QVERIFY(viewerOf<CFileViewDlg>(32798, name, [&](CFileViewDlg *d) {
                size = d->image().size();
                d->resize(300, 200);
                origin = d->pictureOrigin();
                corner = d->grab().toImage().pixelColor(origin + QPoint(39, 29));
            }));
            QCOMPARE(size, QSize(40, 30));
            QCOMPARE(origin, QPoint(130, 85));
            QCOMPARE(corner, QColor(39 * 6, 29 * 8, 128));
        }

        // Damaged and wrong pictures open an empty preview and say why in the log.
        for (const char *name : {"cut.png", "noise.gif"}) {
            int lines = int(log().size());
            bool empty = false;
            QVERIFY(viewerOf<CFileViewDlg>(32798, name, [&](CFileViewDlg *d) { empty = d->image().isNull(); }));
            QVERIFY2(empty, name);
            QStringList added = log().mid(lines).filter("File preview");
            QVERIFY2(added.size() == 1 && added[0].startsWith(QString("error|File preview: %1 could not be decoded").arg(name)),
                     qPrintable(added.join("\n")));
        }
    }

    void animatedGifPlaysWithItsTiming() {
        int durations = 0;
        bool played = false;
        QVERIFY(viewerOf<CFileViewDlg>(32798, "anim.gif", [&](CFileViewDlg *d) {
            CPictureEx *animation = d->animation();
            if (!animation)
                return;
            durations = animation->frameDurations() == std::vector<int>{100, 100, 50, 500};
            played = QTest::qWaitFor([animation] { return animation->framesDrawn() >= 3; }, 60000) &&
                     animation->playing();
        }));
        QVERIFY(durations);
        QVERIFY(played);

        // One frame: drawn once, no thread.
        CPictureEx single;
        ks::test::GifBytes one(2, 2);
        one.control(10, 0).image(1, 1, 0xFF0000).end();
        QVERIFY(single.load(QByteArray(one.bytes.data(), qsizetype(one.bytes.size()))));
        single.play();
        QVERIFY(!single.playing());
        QCOMPARE(single.framesDrawn(), 1);
        QCOMPARE(single.screen().pixelColor(1, 1), QColor(255, 0, 0));

        // The progress window's busy animation is the same control.
        CPictureEx *busy = frame().tab(1)->left->progress()->busyPicture();
        QVERIFY(busy->frameCount() > 1);
    }

    void decodePicture_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<QString>("logged"); // start of the log line, empty when none
        QByteArray jpeg = encoded("JPG");
        QTest::newRow("png") << "png" << encoded("PNG") << true << "";
        QTest::newRow("jpeg") << "jpeg" << jpeg << true << "";
        QTest::newRow("jpg") << "jpg" << jpeg << true << "";
        QTest::newRow("bmp") << "bmp" << encoded("BMP") << true << "";
        QTest::newRow("ico") << "ico" << encoded("ICO", 32, 32) << true << "";
        // Where the type names no format, the bytes choose it.
        QTest::newRow("upper-case type") << "JPG" << jpeg << true << "";
        QTest::newRow("unknown type, png inside") << "dat" << encoded("PNG") << true << "";
        QTest::newRow("unknown type, no picture") << "dat" << QByteArray(5000, '\x33') << false
                                                  << "File preview: x: no picture format";
        QTest::newRow("png named bmp") << "bmp" << encoded("PNG") << false << "File preview: x could not be decoded as BMP";
        QTest::newRow("truncated png") << "png" << encoded("PNG").left(100) << false << "File preview: x could not be decoded as PNG";
        QTest::newRow("garbage jpeg") << "jpg" << QByteArray(5000, '\x33') << false << "File preview: x could not be decoded as JPEG";
        QTest::newRow("emf") << "emf" << QByteArray("\x01\x00\x00\x00 EMF", 9) << false
                             << "File preview: x could not be decoded as EMF";
        QTest::newRow("bmp of 60000 x 60000") << "bmp" << hugeBmp(60000, 60000) << false
                                              << "File preview: x could not be decoded as BMP";
        QTest::newRow("bmp of 16000 x 16000") << "bmp" << hugeBmp(16000, 16000) << false
                                              << "File preview: x could not be decoded as BMP";
    }
    void decodePicture() {
        QFETCH(QString, type);
        QFETCH(QByteArray, file);
        QFETCH(bool, decodes);
        QFETCH(QString, logged);
        std::vector<std::uint8_t> bytes = head(file);
        DecodedPicture picture = ::decodePicture(type, bytes.data(), std::size_t(file.size()));
        QVERIFY2(!picture.image.isNull() == decodes, qPrintable(picture.problem));
        if (decodes)
            QCOMPARE(picture.image.size(), type == "ico" ? QSize(32, 32) : QSize(40, 30));
        QString line = previewFailureLine("x", type, picture);
        QVERIFY2(logged.isEmpty() ? line.isEmpty() : line.startsWith(logged), qPrintable(line));
    }

    void deviceViewReadsSectorWindows() {
        CKeelstoneLeftTreeCtrl *devices = frame().deviceTab()->left;
        frame().tabs()->setCurrentIndex(0);
        CKeelstoneCtrlCtrl::Item *big = nullptr;
        for (int i = 0; i < devices->topLevelItemCount(); ++i)
            if (devices->topLevelItem(i)->text(0).contains("big.img"))
                big = devices->topLevelItem(i);
        QVERIFY(big);
        devices->selectItem(big);

        struct Step {
            const char *sector;
            qint64 window; // -1: refused, the view keeps the last window
            QByteArray first;
            quint64 length;
        };
        const Step steps[] = {
            {"10485760", 5ll << 30, "FIVE-GiB", 2097152},        // past 4 GiB
            {"  +12582911xyz", kBigSize - 512, "LAST", 512},      // the last sector: only it is shown
            {"12582912", -1, {}, 0},                              // past the end
            {"-1", -1, {}, 0},                                    // before the start
        };
        QStringList windows, firstBytes, logLines;
        int before = int(log().size());
        bool opened = false;
        shelltest::whenModal<CDeviceViewDlg>([&](CDeviceViewDlg *d) {
            opened = d->windowOffset() == 0 && d->sector->text() == "0";
            for (const Step &s : steps) {
                d->sector->setText(s.sector);
                QTest::mouseClick(d->goButton, Qt::LeftButton);
                QByteArray bytes(8, '\0');
                d->hex->source()->read(0, reinterpret_cast<std::uint8_t *>(bytes.data()), 8);
                windows << QString::number(*d->windowOffset()) + "/" + QString::number(d->hex->length());
                firstBytes << QString::fromLatin1(bytes.left(s.first.isEmpty() ? 4 : s.first.size()));
            }
            d->reject();
        });
        devices->onCommand(32834);
        QVERIFY2(opened, qPrintable(log().join("\n")));
        QCOMPARE(windows, (QStringList{QString::number(5ll << 30) + "/2097152", QString::number(kBigSize - 512) + "/512",
                                       QString::number(kBigSize - 512) + "/512", QString::number(kBigSize - 512) + "/512"}));
        QCOMPARE(firstBytes, (QStringList{"FIVE-GiB", "LAST", "LAST", "LAST"}));
        QStringList added = log().mid(before);
        QCOMPARE(added.size(), 2);
        QVERIFY2(added[0].startsWith("error|") && added[0].contains(QString::number(kBigSize)), qPrintable(added[0]));
        QVERIFY(added[1].startsWith("error|"));
    }

    void deviceViewCountsSectorsFromThePartition() {
        keelstone::LanguagePack pack;
        QVERIFY(pack.load(QDir(KEELSTONE_DESK_DIR).filePath("KeelstoneXe.rcc")));
        ks::DeviceList list;
        QCOMPARE(ks::addImage(bigImage_.toStdString(), list), 1);
        ks::Partition partition;
        partition.name = "Partition0";
        partition.startOffset = 1048576;
        ks::LogBook sink;
        CDeviceViewDlg dialog(pack, list.back(), &partition, &sink);
        dialog.show();
        QCOMPARE(dialog.windowOffset(), std::optional<std::int64_t>(1048576));
        for (const char *empty : {"", "abc"}) {
            dialog.sector->setText(empty);
            dialog.go();
            QCOMPARE(dialog.windowOffset(), std::optional<std::int64_t>(1048576));
        }
        dialog.sector->setText("3");
        dialog.go();
        QCOMPARE(dialog.windowOffset(), std::optional<std::int64_t>(1050112));
        // The byte read at the offset is shown at offset 0.
        QVERIFY(!dialog.hex->shownLines().empty());
        QCOMPARE(dialog.hex->shownLines()[0].offset, quint64(0));
        QVERIFY(dialog.where->text().contains("1050112"));
        QCOMPARE(sink.size(), std::size_t(0));

        // Enter in the sector field goes once; a sector before the device's
        // start is logged with its byte offset (1048576 - 3000 * 512).
        dialog.activateWindow();
        dialog.sector->setFocus();
        dialog.sector->setText("-3000");
        QTest::keyClick(dialog.sector, Qt::Key_Return);
        QCOMPARE(sink.size(), std::size_t(1));
        QString line = QString::fromStdString(sink.rows()[0].message);
        QVERIFY2(line.endsWith(",-487424"), qPrintable(line));
        dialog.sector->setText("4");
        QTest::keyClick(dialog.sector, Qt::Key_Enter);
        QCOMPARE(dialog.windowOffset(), std::optional<std::int64_t>(1050624));
        QCOMPARE(sink.size(), std::size_t(1));
    }
};

QTEST_MAIN(HexViewTest)
#include "hexview_test.moc"
