// The device view: a 2 MiB window of a device or partition, addressed by
// sector from the partition's start.
#pragma once

#include "base/log.h"
#include "jobs/hex_layout.h"
#include "storage/device.h"

#include <QDialog>

#include <cstdint>
#include <optional>

class CHexEdit;
class QLabel;
class QLineEdit;
class QPushButton;

namespace keelstone {
class LanguagePack;
}

class CDeviceViewDlg : public QDialog {
    Q_OBJECT
public:
    // partition may be null (the whole device); only its start is kept.
    CDeviceViewDlg(const keelstone::LanguagePack &pack, ks::Device &device, const ks::Partition *partition,
                   ks::LogSink *sink, QWidget *parent = nullptr);
    ~CDeviceViewDlg() override;

    // Reads the sector typed in the field.
    void go();
    // Reads the window at a byte offset of the device. A failed read leaves
    // the view as it was; a short one (at the device's end) shows what came.
    bool readAt(std::int64_t offset);
    // Byte offset of the window shown, when one has been read.
    std::optional<std::int64_t> windowOffset() const { return window_; }

    CHexEdit *hex;
    QLineEdit *sector;
    QPushButton *goButton;
    QLabel *where, *status;

private:
    void showCaret();

    const keelstone::LanguagePack &pack_;
    ks::Device &device_;
    std::int64_t base_ = 0;
    ks::LogSink *sink_;
    ks::hex::BufferSource data_;
    std::optional<std::int64_t> window_;
};
