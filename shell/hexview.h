// The hex view of a file's first bytes, as read by the file list.
#pragma once

#include "jobs/hex_layout.h"

#include <QDialog>

#include <cstdint>
#include <memory>

class CHexEdit;
class QLabel;
class QLineEdit;

namespace keelstone {
class LanguagePack;
}

// Shows the bytes of one buffer; the dialog owns it from here on.
class CHexViewDlg : public QDialog {
    Q_OBJECT
public:
    CHexViewDlg(const keelstone::LanguagePack &pack, const QString &name, std::unique_ptr<std::uint8_t[]> buffer,
                std::uint64_t size, QWidget *parent = nullptr);
    ~CHexViewDlg() override;

    // Loads the control again from the top.
    void reload();

    CHexEdit *hex;
    QLineEdit *sizeField;
    QLabel *status;

private:
    void showCaret();

    const keelstone::LanguagePack &pack_;
    ks::hex::BufferSource data_;
};

// The caret and marked-range line under a hex control; base is the byte
// position of the control's offset 0 (a device window's start).
QString hexStatusText(const keelstone::LanguagePack &pack, const CHexEdit &hex, std::uint64_t base);
