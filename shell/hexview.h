// The hex view of a file's first bytes, as read by the file list.
#pragma once

#include "jobs/hex_layout.h"

#include <QDialog>

#include <cstdint>
#include <memory>
#include <optional>

class CHexEdit;
class QLabel;
class QLineEdit;
class QPushButton;

namespace keelstone {
class LanguagePack;
}

// Shows the bytes of one buffer; the dialog owns it from here on.
class CHexViewDlg : public QDialog {
    Q_OBJECT
public:
    // fileSize: the size of the file the buffer holds the head of; where it
    // ends inside the buffer, the end is marked.
    CHexViewDlg(const keelstone::LanguagePack &pack, const QString &name, std::unique_ptr<std::uint8_t[]> buffer,
                std::uint64_t size, QWidget *parent = nullptr, std::optional<std::uint64_t> fileSize = std::nullopt);
    ~CHexViewDlg() override;

    // Loads the control again from the top (command 32668).
    void reload();
    void onCommand(int command);

    CHexEdit *hex;
    QLineEdit *sizeField;
    QLabel *fileSizeLabel;
    QPushButton *reloadButton;
    QLabel *status;

private:
    void showCaret();

    const keelstone::LanguagePack &pack_;
    ks::hex::BufferSource data_;
    std::optional<std::uint64_t> fileSize_;
};

// The caret and marked-range line under a hex control; base is the byte
// position of the control's offset 0 (a device window's start).
QString hexStatusText(const keelstone::LanguagePack &pack, const CHexEdit &hex, std::uint64_t base);
