// The shell's small windows: splash, progress window, settings panel, about
// box with its links, the device picker, the Create VMDK, region and free
// space dialogs.
#pragma once

#include "jobs/filter_settings.h"
#include "storage/device.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLocale>

#include <atomic>
#include <functional>
#include <thread>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLineEdit;
class QProgressBar;
class CPictureEx;
class CKeelstoneCtrlCtrl;
class QTreeWidgetItem;

namespace keelstone {
class LanguagePack;
}

// Shows the dialog modally and returns its result once it is done. Unlike
// QDialog::exec(), a dialog finished while show() still handles events
// (before a loop runs) does not leave a loop waiting for ever.
int runModal(QDialog &dialog);

// Runs work on a worker thread and closes itself, with OK, once the work has
// ended (checked every 100 ms).
class CSplashDlg : public QDialog {
    Q_OBJECT
public:
    CSplashDlg(const keelstone::LanguagePack &pack, std::function<void()> work, QWidget *parent = nullptr);
    ~CSplashDlg() override;
    int exec() override;

private:
    std::function<void()> work_;
    std::atomic<bool> done_{false};
    std::thread worker_;
};

// The modeless progress window of the jobs. Its stop button sets jobCancel.
class CMyProgressDlg : public QDialog {
    Q_OBJECT
public:
    CMyProgressDlg(const keelstone::LanguagePack &pack, QWidget *parent);
    void open(const QString &title);
    void setRange(int total);
    void setPosition(int position);
    // The line under the bar: done of total (bytes as size texts), the rate
    // since the window opened, the time left, and the current item.
    void showCounts(std::uint64_t done, std::uint64_t total, bool bytes, const QString &item = QString());
    void reject() override;
    QString message() const;
    QString details() const { return details_->text(); }
    int maximum() const;
    int position() const;
    CPictureEx *busyPicture() const { return busy_; }

protected:
    void hideEvent(QHideEvent *event) override;

private:
    QLabel *message_;
    QLabel *details_;
    QProgressBar *bar_;
    CPictureEx *busy_;
    QElapsedTimer clock_;
    QLocale locale_;
};

// The busy animation of the language pack (its GIF bytes).
QByteArray busyAnimation(const keelstone::LanguagePack &pack);

// The filter criteria of a volume tab.
class CSettingDlg : public QWidget {
    Q_OBJECT
public:
    CSettingDlg(const keelstone::LanguagePack &pack, QWidget *parent);
    // Reads the controls into the record (the apply command's first steps).
    ks::FilterSettings read(ks::FilterSettings previous) const;

    QCheckBox *foundFiles, *files, *kept, *sizeOn, *timeOn;
    QCheckBox *box330;
    QLineEdit *minSize, *maxSize, *pattern;
    QComboBox *minUnit, *maxUnit, *nameMode;
    QDateTimeEdit *minTime, *maxTime;
    QPushButton *apply;

signals:
    void applyRequested();

private:
    void updateEnabling();
};

// A link: underlined, blue, red while the pointer is over it; a click opens
// the target with the desktop.
class CMyStaticLink : public QLabel {
    Q_OBJECT
public:
    explicit CMyStaticLink(QWidget *parent = nullptr);
    // False (and nothing changes) for a text of 32 or more characters or a
    // target of 1024 or more; empty values take the label's text.
    bool setLink(const QString &text, const QString &target);
    QString target() const { return target_; }
    bool hovering() const { return hover_; }

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void restyle();
    QString target_;
    bool hover_ = false;
};

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(const keelstone::LanguagePack &pack, QWidget *parent = nullptr);
    CMyStaticLink *link1102, *link1104;
};

// Fills a tree-list with the devices and partitions as the device tab does;
// with extentColours, partitions take the logical-volume dialog's colours.
void fillDeviceTree(CKeelstoneCtrlCtrl &tree, ks::DeviceList &list, bool extentColours = false);
// Start and size columns of a device-tree item sort by these byte counts.
void setSizeSortKeys(QTreeWidgetItem *item, std::int64_t start, std::int64_t size);

// Picks a device or a partition; the results are valid after OK.
class CDeviceStatusDlg : public QDialog {
    Q_OBJECT
public:
    CDeviceStatusDlg(const keelstone::LanguagePack &pack, ks::DeviceList &list, QWidget *parent = nullptr);
    void accept() override;

    QString description, path;
    std::int64_t start = 0, size = 0;
    ks::Device *device = nullptr;
    CKeelstoneCtrlCtrl *tree;

private:
    ks::DeviceList &list_;
};

// Chooses a source range and a target file and checks them.
class CVmdkDlg : public QDialog {
    Q_OBJECT
public:
    CVmdkDlg(const keelstone::LanguagePack &pack, ks::DeviceList &list, QWidget *parent = nullptr);
    void setSource(const QString &description, const QString &path, std::int64_t start, std::int64_t length,
                   std::int64_t sourceLength);
    void accept() override;
    // The check of OK: empty text when the values are acceptable, else the
    // message to show.
    QString check() const;

    // Opens a file as the source the way every image is opened (a container
    // through its format, so the range is of its media); false, with the
    // reason shown, when it cannot be opened.
    bool setSourceFile(const QString &path);

    QLineEdit *source, *start, *size, *target, *targetOffset;
    QString sourcePath;
    // The listed device the range is read from; none for a file chosen with
    // the source-file command.
    ks::Device *sourceDevice = nullptr;
    // That file, opened by setSourceFile.
    std::shared_ptr<ks::Device> chosenFile;
    std::int64_t sourceLength = 0;
    std::int64_t targetLength = 0;
    bool targetIsNew = true;

private:
    const keelstone::LanguagePack &pack_;
    ks::DeviceList &list_;
};

// Asks for a byte range of a device: start and size, each with a unit.
class CCreateRegionDlg : public QDialog {
    Q_OBJECT
public:
    CCreateRegionDlg(const keelstone::LanguagePack &pack, std::int64_t deviceSize, std::int32_t bytesPerSector,
                     QWidget *parent = nullptr);
    // Closes with OK only for a range the device holds ("parameter error!"
    // otherwise).
    void accept() override;

    QLineEdit *start, *size;
    QComboBox *startUnit, *sizeUnit;
    QLabel *info;
    std::uint64_t startBytes = 0, sizeBytes = 0;

private:
    std::int64_t deviceSize_;
    std::int32_t bytesPerSector_;
};

// Asks where to put a partition's free space and in which form.
class CFreeSpaceDlg : public QDialog {
    Q_OBJECT
public:
    explicit CFreeSpaceDlg(const keelstone::LanguagePack &pack, QWidget *parent = nullptr);
    // Closes with OK only with a path ("Please select correct path" otherwise).
    void accept() override;
    // 0 while the box is ticked (a raw image), 1 when it is cleared.
    std::uint8_t option() const;

    QLineEdit *path;
    QPushButton *browse;
    QCheckBox *inPlace;
};
