#include "shell/dialogs.h"

#include "base/format.h"
#include "vmfs/contents.h"
#include "jobs/device_tree.h"
#include "jobs/job_flags.h"
#include "jobs/region.h"
#include "vmfs/filter.h"
#include "shell/langpack.h"
#include "shell/messages.h"
#include "shell/picturex.h"
#include "shell/treelist.h"
#include "storage/image.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QEventLoop>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

using keelstone::LanguagePack;

int runModal(QDialog &dialog) {
    dialog.setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    dialog.setResult(QDialog::Rejected);
    dialog.show();
    if (dialog.isVisible())
        loop.exec(QEventLoop::DialogExec);
    return dialog.result();
}

QByteArray busyAnimation(const LanguagePack &pack) {
    QFile file(pack.busyAnimationPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

CSplashDlg::CSplashDlg(const LanguagePack &pack, std::function<void()> work, QWidget *parent)
    : QDialog(parent, Qt::SplashScreen | Qt::FramelessWindowHint), work_(std::move(work)) {
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(pack.string(20010), this);
    QFont big = title->font();
    big.setPointSize(big.pointSize() * 2);
    big.setBold(true);
    title->setFont(big);
    title->setStyleSheet("color: rgb(30, 80, 170);");
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(new QLabel(pack.string(20011), this), 0, Qt::AlignHCenter);
    auto *busy = new CPictureEx(this);
    if (busy->load(busyAnimation(pack)))
        busy->play();
    layout->addWidget(busy, 0, Qt::AlignHCenter);
    layout->addWidget(new QLabel(pack.string(20015), this), 0, Qt::AlignHCenter);
    setStyleSheet("CSplashDlg { background: white; border: 1px solid rgb(30, 80, 170); }");
    resize(420, 200);
}

CSplashDlg::~CSplashDlg() {
    if (worker_.joinable())
        worker_.join();
}

int CSplashDlg::exec() {
    done_ = false;
    worker_ = std::thread([this] {
        if (work_)
            work_();
        done_ = true;
    });
    // A modal window with a loop of its own rather than QDialog::exec():
    // a tick that arrives while show() still processes events (before any
    // loop runs) would close the dialog too early for exec() to notice, and
    // exec() would then wait for ever. Here each tick asks the loop to end,
    // so a request lost before the loop starts is made again 100 ms later.
    setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, &loop, [this, &loop] {
        if (done_)
            loop.quit();
    });
    timer->start(100);
    show();
    loop.exec(QEventLoop::DialogExec);
    timer->stop();
    hide();
    setResult(QDialog::Accepted);
    int result = QDialog::Accepted;
    // The work has ended when the dialog closes, so this does not wait.
    if (worker_.joinable())
        worker_.join();
    return result;
}

CMyProgressDlg::CMyProgressDlg(const LanguagePack &pack, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      message_(new QLabel(this)), details_(new QLabel(this)), bar_(new QProgressBar(this)), busy_(new CPictureEx(this)),
      locale_(pack.locale()) {
    setModal(false);
    setStyleSheet("CMyProgressDlg { background: rgb(225, 225, 225); } QLabel { background: transparent; }");
    auto *layout = new QVBoxLayout(this);
    auto *row = new QHBoxLayout;
    busy_->setObjectName("picture1113");
    busy_->load(busyAnimation(pack));
    row->addWidget(busy_);
    row->addWidget(message_, 1);
    layout->addLayout(row);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    layout->addWidget(bar_);
    details_->setObjectName("progressDetails");
    details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(details_);
    auto *stop = new QPushButton(pack.string(20016), this);
    stop->setObjectName("stopButton");
    connect(stop, &QPushButton::clicked, this, [] { ks::jobCancel = true; });
    layout->addWidget(stop, 0, Qt::AlignRight);
    resize(420, 130);
}

void CMyProgressDlg::open(const QString &title) {
    setWindowTitle(title);
    message_->setText(QString("%1,please wait...").arg(title));
    ks::jobCancel = false;
    bar_->setRange(0, 100);
    bar_->setValue(0);
    details_->clear();
    clock_.start();
    busy_->play();
    show();
}

void CMyProgressDlg::hideEvent(QHideEvent *event) {
    busy_->stop();
    QDialog::hideEvent(event);
}

void CMyProgressDlg::showCounts(std::uint64_t done, std::uint64_t total, bool bytes, const QString &item) {
    // done of total, the rate so far and the time left, then what is being
    // worked on.
    std::uint64_t ms = std::uint64_t(std::max<qint64>(clock_.elapsed(), 1));
    const QLocale &locale = locale_;
    QString amount, rate;
    double perSecond = double(done) * 1000.0 / double(ms);
    if (bytes) {
        amount = QString("%1 / %2").arg(QString::fromStdString(ks::FormatSize(std::int64_t(done))),
                                        QString::fromStdString(ks::FormatSize(std::int64_t(total))));
        rate = QString::fromStdString(ks::FormatSize(std::int64_t(perSecond))) + "/s";
    } else {
        amount = QString("%1 / %2").arg(locale.toString(qulonglong(done)), locale.toString(qulonglong(total)));
        rate = locale.toString(perSecond, 'f', 1) + "/s";
    }
    QString text = amount + "   " + rate;
    if (done > 0 && total >= done)
        text += "   " + QString::fromStdString(ks::formatRemaining(done, total, ms));
    if (!item.isEmpty())
        text += "\n" + details_->fontMetrics().elidedText(item, Qt::ElideMiddle, std::max(200, details_->width()));
    details_->setText(text);
    details_->setToolTip(item);
}

void CMyProgressDlg::reject() {
    // Escape or the close box ask the job to stop; the job closes the window.
    ks::jobCancel = true;
}

void CMyProgressDlg::setRange(int total) {
    bar_->setRange(0, std::max(total, 0));
    bar_->setValue(0);
}

void CMyProgressDlg::setPosition(int position) { bar_->setValue(position); }
QString CMyProgressDlg::message() const { return message_->text(); }
int CMyProgressDlg::maximum() const { return bar_->maximum(); }
int CMyProgressDlg::position() const { return bar_->value(); }

CSettingDlg::CSettingDlg(const LanguagePack &pack, QWidget *parent) : QWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    auto *kinds = new QGroupBox(pack.string(20020), this);
    auto *kindLayout = new QVBoxLayout(kinds);
    files = new QCheckBox(pack.string(20021), kinds);
    // Ticked and never read: the panel keeps the box its layout has.
    box330 = new QCheckBox(pack.string(20022), kinds);
    box330->setObjectName("box330");
    foundFiles = new QCheckBox(pack.string(20023), kinds);
    kept = new QCheckBox(pack.string(20024), kinds);
    for (QCheckBox *box : {files, box330, foundFiles, kept}) {
        box->setChecked(true);
        kindLayout->addWidget(box);
    }
    layout->addWidget(kinds);

    auto units = [this](QComboBox *box) {
        box->addItems({"Bytes", "KB", "MB", "GB", "TB"});
        box->setCurrentIndex(0);
    };
    sizeOn = new QCheckBox(pack.string(20025), this);
    layout->addWidget(sizeOn);
    auto *sizes = new QFormLayout;
    minSize = new QLineEdit(this);
    maxSize = new QLineEdit(this);
    minUnit = new QComboBox(this);
    maxUnit = new QComboBox(this);
    units(minUnit);
    units(maxUnit);
    auto pair = [this](QLineEdit *edit, QComboBox *unit) {
        auto *row = new QHBoxLayout;
        row->addWidget(edit, 1);
        row->addWidget(unit);
        return row;
    };
    sizes->addRow(pack.string(20026), pair(minSize, minUnit));
    sizes->addRow(pack.string(20027), pair(maxSize, maxUnit));
    layout->addLayout(sizes);

    timeOn = new QCheckBox(pack.string(20028), this);
    layout->addWidget(timeOn);
    auto *times = new QFormLayout;
    minTime = new QDateTimeEdit(QDateTime::currentDateTime().addYears(-1), this);
    maxTime = new QDateTimeEdit(QDateTime::currentDateTime(), this);
    for (QDateTimeEdit *edit : {minTime, maxTime}) {
        edit->setCalendarPopup(true);
        edit->setDisplayFormat("yyyy-MM-dd HH:mm");
    }
    times->addRow(pack.string(20026), minTime);
    times->addRow(pack.string(20027), maxTime);
    layout->addLayout(times);

    auto *names = new QFormLayout;
    nameMode = new QComboBox(this);
    for (int id = 10067; id <= 10070; ++id)
        nameMode->addItem(pack.string(id));
    pattern = new QLineEdit(this);
    names->addRow(pack.string(20029), nameMode);
    names->addRow(QString(), pattern);
    layout->addLayout(names);

    apply = new QPushButton(pack.string(20030), this);
    layout->addWidget(apply);
    layout->addStretch(1);

    connect(sizeOn, &QCheckBox::toggled, this, &CSettingDlg::updateEnabling);
    connect(timeOn, &QCheckBox::toggled, this, &CSettingDlg::updateEnabling);
    connect(nameMode, &QComboBox::currentIndexChanged, this, [this] {
        pattern->clear();
        updateEnabling();
    });
    connect(apply, &QPushButton::clicked, this, &CSettingDlg::applyRequested);
    updateEnabling();
}

void CSettingDlg::updateEnabling() {
    for (QWidget *w : std::initializer_list<QWidget *>{minSize, minUnit, maxSize, maxUnit})
        w->setEnabled(sizeOn->isChecked());
    minTime->setEnabled(timeOn->isChecked());
    maxTime->setEnabled(timeOn->isChecked());
    pattern->setEnabled(nameMode->currentIndex() > 0);
}

ks::FilterSettings CSettingDlg::read(ks::FilterSettings s) const {
    auto bit = [&s](std::uint8_t mask, bool on) {
        s.categoryFlags = static_cast<std::uint8_t>(on ? s.categoryFlags | mask : s.categoryFlags & ~mask);
    };
    bit(ks::kFilterFiles, files->isChecked());
    bit(ks::kFilterFound, foundFiles->isChecked());
    bit(ks::kFilterKept, kept->isChecked());
    if (sizeOn->isChecked()) {
        s.minSize = static_cast<std::uint64_t>(ks::sizeLimit(minSize->text().toStdString(), minUnit->currentIndex()));
        s.maxSize = static_cast<std::uint64_t>(ks::sizeLimit(maxSize->text().toStdString(), maxUnit->currentIndex()));
    } else {
        s.minSize = 0;
        s.maxSize = std::numeric_limits<std::uint64_t>::max();
    }
    if (timeOn->isChecked()) {
        if (minTime->dateTime().isValid())
            s.minTime = static_cast<std::uint64_t>(minTime->dateTime().toSecsSinceEpoch());
        if (maxTime->dateTime().isValid())
            s.maxTime = static_cast<std::uint64_t>(maxTime->dateTime().toSecsSinceEpoch());
    } else {
        s.minTime = 0;
        s.maxTime = std::numeric_limits<std::uint64_t>::max();
    }
    s.nameMode = static_cast<std::uint8_t>(nameMode->currentIndex());
    s.namePattern = s.nameMode > 0 ? pattern->text().toStdString() : std::string();
    return s;
}

CMyStaticLink::CMyStaticLink(QWidget *parent) : QLabel(parent) {
    setCursor(Qt::PointingHandCursor);
    restyle();
}

bool CMyStaticLink::setLink(const QString &text, const QString &target) {
    if (text.size() >= 32 || target.size() >= 1024)
        return false;
    QString shown = text.isEmpty() ? this->text().left(32) : text;
    setText(shown);
    target_ = target.isEmpty() ? shown : target;
    restyle();
    return true;
}

void CMyStaticLink::restyle() {
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    setStyleSheet(hover_ ? "color: rgb(255, 0, 0); background: transparent;" : "color: rgb(0, 0, 255); background: transparent;");
}

void CMyStaticLink::enterEvent(QEnterEvent *event) {
    hover_ = true;
    restyle();
    QLabel::enterEvent(event);
}

void CMyStaticLink::leaveEvent(QEvent *event) {
    hover_ = false;
    restyle();
    QLabel::leaveEvent(event);
}

void CMyStaticLink::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        QDesktopServices::openUrl(QUrl(target_));
    QLabel::mouseReleaseEvent(event);
}

CAboutDlg::CAboutDlg(const LanguagePack &pack, QWidget *parent) : QDialog(parent) {
    setWindowTitle(pack.string(20014));
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(pack.string(20010), this);
    QFont big = title->font();
    big.setPointSize(big.pointSize() + 6);
    big.setBold(true);
    title->setFont(big);
    layout->addWidget(title);
    layout->addWidget(new QLabel(pack.string(20011), this));
    auto *links = new QFormLayout;
    link1102 = new CMyStaticLink(this);
    link1104 = new CMyStaticLink(this);
    link1102->setLink(pack.string(10084), pack.string(10084));
    link1104->setLink(pack.string(10085), pack.string(10085));
    links->addRow(pack.string(20012), link1102);
    links->addRow(pack.string(20013), link1104);
    layout->addLayout(links);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

void setSizeSortKeys(QTreeWidgetItem *item, std::int64_t start, std::int64_t size) {
    CKeelstoneCtrlCtrl::setSortKey(item, 3, start);
    CKeelstoneCtrlCtrl::setSortKey(item, 4, size);
}

void fillDeviceTree(CKeelstoneCtrlCtrl &tree, ks::DeviceList &list, bool extentColours) {
    tree.deleteAllItems();
    for (ks::Device &device : list) {
        ks::ItemTexts texts = ks::deviceItemTexts(device);
        auto *item = tree.insertItem(QString::fromStdString(texts[0]));
        for (int c = 1; c < 5; ++c)
            tree.setItemText(item, c, QString::fromStdString(texts[std::size_t(c)]));
        item->setToolTip(0, item->text(0));
        item->setToolTip(2, item->text(2));
        tree.setItemTextColor(item, QColor(ks::kDeviceColour.red, ks::kDeviceColour.green, ks::kDeviceColour.blue));
        tree.setItemImage(item, ks::kDeviceImage);
        setSizeSortKeys(item, 0, device.sizeBytes);
        for (const ks::Partition &partition : device.partitions) {
            ks::PartitionLook look = ks::partitionLook(partition.origin);
            if (look.placement == ks::Placement::None)
                continue;
            ks::ItemTexts pt = ks::partitionItemTexts(partition);
            auto *child = tree.insertItem(QString::fromStdString(pt[0]), item,
                                          look.placement == ks::Placement::Sorted ? CKeelstoneCtrlCtrl::kSorted
                                                                                  : CKeelstoneCtrlCtrl::kAppend);
            for (int c = 1; c < 5; ++c)
                tree.setItemText(child, c, QString::fromStdString(pt[std::size_t(c)]));
            setSizeSortKeys(child, partition.startOffset, partition.sizeBytes);
            std::optional<ks::Rgb> colour = extentColours ? ks::extentDialogColour(partition.origin) : look.colour;
            if (colour)
                tree.setItemTextColor(child, QColor(colour->red, colour->green, colour->blue));
        }
        tree.expandItem(item);
    }
    // A header the user clicked keeps its order across rebuilds.
    tree.applySort();
}

CDeviceStatusDlg::CDeviceStatusDlg(const LanguagePack &pack, ks::DeviceList &list, QWidget *parent)
    : QDialog(parent), tree(new CKeelstoneCtrlCtrl(this)), list_(list) {
    setWindowTitle(pack.string(20039));
    auto *layout = new QVBoxLayout(this);
    tree->setImageList(pack.treeImages());
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    int widths[] = {200, 100, 100, 100, 100};
    for (int c = 0; c < 5; ++c) {
        tree->insertColumn(pack.string(10000 + c));
        tree->setColumnWidthPx(c, widths[c]);
        tree->setColumnModify(c, true);
    }
    fillDeviceTree(*tree, list);
    layout->addWidget(tree);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &CDeviceStatusDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(700, 400);
}

void CDeviceStatusDlg::accept() {
    CKeelstoneCtrlCtrl::Item *item = tree->selectedItem();
    if (!item) {
        keelstone::showMessage(this, QString(), "Please select correct device");
        return;
    }
    CKeelstoneCtrlCtrl::Item *parent = tree->parentItem(item);
    ks::Selection s = parent ? ks::resolveSelection(list_, parent->text(0).toStdString(), item->text(0).toStdString())
                             : ks::resolveSelection(list_, item->text(0).toStdString(), "");
    if (!s.device || (parent && !s.partition))
        return;
    ks::VmdkSource source = ks::vmdkSource(*s.device, s.partition);
    device = s.device;
    description = QString::fromStdString(source.description);
    path = QString::fromStdString(source.path);
    start = source.start;
    size = source.length;
    QDialog::accept();
}

CVmdkDlg::CVmdkDlg(const LanguagePack &pack, ks::DeviceList &list, QWidget *parent)
    : QDialog(parent), pack_(pack), list_(list) {
    setWindowTitle(pack.string(20038));
    auto *form = new QFormLayout(this);
    source = new QLineEdit(this);
    source->setReadOnly(true);
    start = new QLineEdit("0", this);
    size = new QLineEdit("0", this);
    target = new QLineEdit(this);
    target->setReadOnly(true);
    targetOffset = new QLineEdit("0", this);
    auto withButtons = [this](QLineEdit *edit, QPushButton *a, QPushButton *b) {
        auto *row = new QHBoxLayout;
        row->addWidget(edit, 1);
        row->addWidget(a);
        if (b)
            row->addWidget(b);
        return row;
    };
    auto *sourceFile = new QPushButton(pack.string(20036), this);
    auto *sourceDevice = new QPushButton(pack.string(20037), this);
    auto *targetFile = new QPushButton(pack.string(20036), this);
    form->addRow(pack.string(20031), withButtons(source, sourceFile, sourceDevice));
    form->addRow(pack.string(20033), start);
    form->addRow(pack.string(20034), size);
    form->addRow(pack.string(20032), withButtons(target, targetFile, nullptr));
    form->addRow(pack.string(20035), targetOffset);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &CVmdkDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(sourceFile, &QPushButton::clicked, this, [this] {
        keelstone::FileRequest request;
        request.defaultSuffix = "vmdk";
        request.filters = QStringList{"vmdk files(*.vmdk)", "All files(*.*)"};
        QString path = keelstone::askFileName(this, request);
        if (!path.isEmpty())
            setSourceFile(path);
    });
    connect(sourceDevice, &QPushButton::clicked, this, [this] {
        CDeviceStatusDlg picker(pack_, list_, this);
        if (runModal(picker) == QDialog::Accepted) {
            setSource(picker.description, picker.path, picker.start, picker.size, picker.start + picker.size);
            this->sourceDevice = picker.device;
        }
    });
    connect(targetFile, &QPushButton::clicked, this, [this] {
        keelstone::FileRequest request;
        request.kind = keelstone::FileRequest::Save;
        request.defaultSuffix = "vmdk";
        request.defaultName = "keelstone.vmdk";
        request.filters = QStringList{"vmdk files(*.vmdk)", "All files(*.*)"};
        QString path = keelstone::askFileName(this, request);
        if (path.isEmpty())
            return;
        target->setText(path);
        targetOffset->setText("0");
        targetIsNew = true;
    });
    resize(640, 240);
}

bool CVmdkDlg::setSourceFile(const QString &path) {
    std::string why;
    std::optional<ks::Device> opened = ks::openImage(path.toStdString(), &why);
    if (!opened) {
        chosenFile.reset();
        sourcePath.clear();
        source->clear();
        keelstone::showMessage(this, QString(),
                               why.empty() ? QString("The file does not exist or the file is occupied")
                                           : QString::fromStdString(why));
        return false;
    }
    chosenFile = std::make_shared<ks::Device>(std::move(*opened));
    const QString description =
        chosenFile->container.empty() ? path : QString("%1 (%2)").arg(path, QString::fromStdString(chosenFile->container));
    setSource(description, path, 0, chosenFile->sizeBytes, chosenFile->sizeBytes);
    sourceDevice = nullptr;
    return true;
}

void CVmdkDlg::setSource(const QString &description, const QString &path, std::int64_t from, std::int64_t length,
                         std::int64_t total) {
    source->setText(description);
    sourcePath = path;
    start->setText(QString::number(from));
    size->setText(QString::number(length));
    sourceLength = total;
}

QString CVmdkDlg::check() const {
    if (sourcePath.isEmpty() || target->text().isEmpty())
        return "path error";
    std::int64_t from = start->text().toLongLong(), length = size->text().toLongLong(),
                 offset = targetOffset->text().toLongLong();
    // The source range is checked for a new target too: a copy cannot read
    // past the source's end.
    if (from < 0 || length < 0 || offset < 0 || from > sourceLength - length)
        return "start position or size error";
    if (!targetIsNew && offset > targetLength - length)
        return "start position or size error";
    return {};
}

void CVmdkDlg::accept() {
    QString problem = check();
    if (!problem.isEmpty()) {
        keelstone::showMessage(this, QString(), problem);
        return;
    }
    QDialog::accept();
}

CCreateRegionDlg::CCreateRegionDlg(const LanguagePack &pack, std::int64_t deviceSize, std::int32_t bytesPerSector,
                                   QWidget *parent)
    : QDialog(parent), deviceSize_(deviceSize), bytesPerSector_(bytesPerSector) {
    setWindowTitle(pack.string(20042));
    auto *layout = new QVBoxLayout(this);
    info = new QLabel(QString::fromStdString(ks::regionInfoLine(deviceSize, bytesPerSector)), this);
    info->setObjectName("regionInfo");
    layout->addWidget(info);
    auto *form = new QFormLayout;
    auto row = [this](QLineEdit *&edit, QComboBox *&unit) {
        edit = new QLineEdit("0", this);
        unit = new QComboBox(this);
        for (const ks::RegionUnit &u : ks::kRegionUnits)
            unit->addItem(u.text);
        unit->setCurrentIndex(0);
        auto *line = new QHBoxLayout;
        line->addWidget(edit, 1);
        line->addWidget(unit);
        return line;
    };
    form->addRow(pack.string(20043), row(start, startUnit));
    form->addRow(pack.string(20044), row(size, sizeUnit));
    layout->addLayout(form);
    auto *hint = new QLabel(pack.string(20045), this);
    hint->setWordWrap(true);
    hint->setStyleSheet("color: palette(mid);");
    layout->addWidget(hint);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &CCreateRegionDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    size->setFocus();
    size->selectAll();
    resize(420, sizeHint().height());
}

void CCreateRegionDlg::accept() {
    std::optional<ks::RegionRange> range =
        ks::regionRange(start->text().toStdString(), startUnit->currentIndex(), size->text().toStdString(),
                        sizeUnit->currentIndex(), deviceSize_, bytesPerSector_);
    if (!range) {
        keelstone::showMessage(this, QString(), "parameter error!");
        return;
    }
    startBytes = range->start;
    sizeBytes = range->size;
    QDialog::accept();
}

CFreeSpaceDlg::CFreeSpaceDlg(const LanguagePack &pack, QWidget *parent) : QDialog(parent) {
    setWindowTitle("Extract free space");
    auto *layout = new QVBoxLayout(this);
    auto *line = new QHBoxLayout;
    line->addWidget(new QLabel(pack.string(20046), this));
    path = new QLineEdit(this);
    line->addWidget(path, 1);
    browse = new QPushButton(pack.string(20036), this);
    line->addWidget(browse);
    layout->addLayout(line);
    inPlace = new QCheckBox(pack.string(20047), this);
    inPlace->setChecked(true);
    layout->addWidget(inPlace);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &CFreeSpaceDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    connect(browse, &QPushButton::clicked, this, [this] {
        keelstone::FileRequest request;
        request.kind = keelstone::FileRequest::Save;
        request.defaultSuffix = "vmdk";
        request.filters = QStringList{"vmdk files(*.vmdk)", "All files(*.*)"};
        QString chosen = keelstone::askFileName(this, request);
        if (!chosen.isEmpty())
            path->setText(chosen);
    });
    resize(560, sizeHint().height());
}

void CFreeSpaceDlg::accept() {
    if (path->text().isEmpty()) {
        keelstone::showMessage(this, QString(), "Please select correct path");
        return;
    }
    QDialog::accept();
}

std::uint8_t CFreeSpaceDlg::option() const { return inPlace->isChecked() ? 0 : 1; }
