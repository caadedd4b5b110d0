#include "shell/hexview.h"

#include "base/format.h"
#include "shell/hexedit.h"
#include "shell/langpack.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

QString hexStatusText(const keelstone::LanguagePack &pack, const CHexEdit &hex, std::uint64_t base) {
    if (!hex.length())
        return QString();
    auto hexNumber = [](std::uint64_t value) { return QString("0x%1").arg(value, 0, 16).toUpper().replace("0X", "0x"); };
    ks::hex::Selection marked = hex.selection();
    if (!marked.empty() && marked.start != marked.end)
        return pack.string(20409)
            .arg(marked.last() - marked.first() + 1)
            .arg(hexNumber(base + marked.first()), hexNumber(base + marked.last()));
    std::uint64_t at = base + hex.currentOffset();
    return pack.string(20408).arg(hexNumber(at)).arg(at / ks::hex::kSectorBytes);
}

CHexViewDlg::CHexViewDlg(const keelstone::LanguagePack &pack, const QString &name,
                         std::unique_ptr<std::uint8_t[]> buffer, std::uint64_t size, QWidget *parent,
                         std::optional<std::uint64_t> fileSize)
    : QDialog(parent), pack_(pack), data_(std::move(buffer), size), fileSize_(fileSize) {
    setWindowTitle(name.isEmpty() ? pack.string(20400) : QString("%1 - %2").arg(pack.string(20400), name));
    auto *layout = new QVBoxLayout(this);
    hex = new CHexEdit(this);
    hex->setObjectName("hex32644");
    layout->addWidget(hex, 1);
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(pack.string(20401), this));
    sizeField = new QLineEdit(QString::fromStdString(ks::FormatSize(std::int64_t(size))), this);
    sizeField->setObjectName("size32656");
    sizeField->setReadOnly(true);
    sizeField->setMaximumWidth(110);
    row->addWidget(sizeField);
    // The file's own size, and where it ends inside the buffer.
    fileSizeLabel = new QLabel(this);
    fileSizeLabel->setObjectName("fileSize");
    if (fileSize) {
        QString bytes = pack.locale().toString(qulonglong(*fileSize));
        fileSizeLabel->setText(*fileSize < size ? pack.string(20413).arg(bytes, QString("0x%1").arg(*fileSize, 8, 16, QChar('0')).toUpper().replace("0X", "0x"))
                                                : pack.string(20414).arg(bytes));
    }
    row->addWidget(fileSizeLabel);
    status = new QLabel(this);
    row->addWidget(status, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(pack.string(20407));
    reloadButton = buttons->addButton(pack.string(20412), QDialogButtonBox::ActionRole);
    reloadButton->setObjectName("reload32668");
    reloadButton->setShortcut(QKeySequence(Qt::Key_F5));
    reloadButton->setToolTip(pack.string(20412) + " (F5)");
    connect(reloadButton, &QPushButton::clicked, this, [this] { onCommand(32668); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    row->addWidget(buttons);
    layout->addLayout(row);
    connect(hex, &CHexEdit::caretMoved, this, &CHexViewDlg::showCaret);
    // Wide enough for all three columns and the scroll bar.
    resize(hex->cellWidth() * int(ks::hex::columnsFor(size).textEnd() + 2) + 60, 560);
    reload();
}

CHexViewDlg::~CHexViewDlg() { hex->load(nullptr); }

void CHexViewDlg::onCommand(int command) {
    if (command == 32668)
        reload();
}

void CHexViewDlg::reload() {
    hex->load(&data_);
    hex->setDataEnd(fileSize_ && *fileSize_ < data_.size() ? fileSize_ : std::nullopt);
    showCaret();
}

void CHexViewDlg::showCaret() { status->setText(hexStatusText(pack_, *hex, 0)); }
