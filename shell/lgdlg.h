// The logical-volume dialog: the devices and partitions on the left, the
// chosen extents on the right; Build appends the volume to the device list.
#pragma once

#include "partitions/lv.h"
#include "storage/device.h"

#include <QDialog>

class CKeelstoneCtrlCtrl;
class QPushButton;

namespace keelstone {
class LanguagePack;
}

class CLgDlg : public QDialog {
    Q_OBJECT
public:
    CLgDlg(const keelstone::LanguagePack &pack, ks::DeviceList &devices, ks::LogSink *log, QWidget *parent = nullptr);

    // The add command: the partition selected in the tree.
    void addExtent();
    // The build command: closes with OK once the volume is in the list.
    void buildLogicalVolume();
    ks::Device *built() const { return built_; }

    CKeelstoneCtrlCtrl *tree, *extents;
    QPushButton *add, *buildButton, *cancel;

    // Cancel and the close box: the shared cancel flag is set.
    void reject() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void fillTree();
    ks::DeviceList &devices_;
    ks::LogSink *log_;
    ks::ExtentList list_;
    ks::Device *built_ = nullptr;
};
