#include "shell/deviceview.h"

#include "jobs/hex_device.h"
#include "shell/hexedit.h"
#include "shell/hexview.h"
#include "shell/langpack.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

CDeviceViewDlg::CDeviceViewDlg(const keelstone::LanguagePack &pack, ks::Device &device,
                               const ks::Partition *partition, ks::LogSink *sink, QWidget *parent)
    : QDialog(parent), pack_(pack), device_(device), base_(partition ? partition->startOffset : 0), sink_(sink),
      data_(std::make_unique<std::uint8_t[]>(ks::hex::kDeviceWindowBytes), 0) {
    QString name = QString::fromStdString(partition ? partition->name : device.displayName);
    setWindowTitle(QString("%1 - %2").arg(pack.string(20402), name));

    auto *layout = new QHBoxLayout(this);
    auto *panel = new QWidget(this);
    panel->setObjectName("panel1083");
    auto *side = new QVBoxLayout(panel);
    side->setContentsMargins(0, 0, 0, 0);
    auto *title = new QLabel(name, panel);
    title->setWordWrap(true);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    side->addWidget(title);
    auto *form = new QFormLayout;
    sector = new QLineEdit("0", panel);
    sector->setObjectName("sector1081");
    form->addRow(pack.string(20403), sector);
    side->addLayout(form);
    goButton = new QPushButton(pack.string(20404), panel);
    goButton->setObjectName("go1088");
    goButton->setDefault(true);
    side->addWidget(goButton);
    where = new QLabel(panel);
    where->setWordWrap(true);
    side->addWidget(where);
    status = new QLabel(panel);
    status->setWordWrap(true);
    side->addWidget(status);
    side->addStretch(1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, panel);
    buttons->button(QDialogButtonBox::Close)->setText(pack.string(20407));
    buttons->button(QDialogButtonBox::Close)->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    side->addWidget(buttons);
    panel->setFixedWidth(190);
    layout->addWidget(panel);

    hex = new CHexEdit(this);
    hex->setObjectName("hex1093");
    layout->addWidget(hex, 1);

    connect(goButton, &QPushButton::clicked, this, &CDeviceViewDlg::go);
    // Enter in the sector field presses the default button (Go): one read.
    connect(hex, &CHexEdit::caretMoved, this, &CDeviceViewDlg::showCaret);
    resize(panel->width() + hex->cellWidth() * int(ks::hex::Columns{}.textEnd() + 2) + 80, 600);
    where->setText(pack.string(20411));
    readAt(base_);
}

CDeviceViewDlg::~CDeviceViewDlg() { hex->load(nullptr); }

void CDeviceViewDlg::go() {
    std::optional<std::int64_t> number = ks::hex::parseSector(sector->text().toStdString());
    std::optional<std::int64_t> offset = number ? ks::hex::sectorOffset(*number, base_) : std::nullopt;
    if (!offset) {
        // Before the device's start or beyond 64 bits: no read can serve it.
        // The line names the byte offset, as a failed read does.
        PostLogNameOffset(sink_, "error", device_.displayName, ks::hex::sectorOffsetForLog(number.value_or(0), base_),
                          ks::kLogError);
        return;
    }
    readAt(*offset);
}

bool CDeviceViewDlg::readAt(std::int64_t offset) {
    // Read into a spare buffer so that a failed read leaves the view alone.
    auto spare = std::make_unique<std::uint8_t[]>(ks::hex::kDeviceWindowBytes);
    ks::hex::WindowResult result = ks::hex::readWindow(device_, offset, spare.get(), sink_);
    if (result.status != ks::hex::WindowRead::Done && result.status != ks::hex::WindowRead::Short)
        return false;
    hex->load(nullptr);
    data_ = ks::hex::BufferSource(std::move(spare), result.bytes);
    window_ = offset;
    where->setText(pack_.string(20410).arg(offset).arg(offset / ks::hex::kSectorBytes));
    hex->load(&data_);
    showCaret();
    return true;
}

void CDeviceViewDlg::showCaret() {
    status->setText(window_ ? hexStatusText(pack_, *hex, std::uint64_t(*window_)) : QString());
}
