// Start-up of the program: language byte, language pack, main frame with the
// splash and the disk enumeration, the first document, images to open.
#pragma once

#include "base/log.h"
#include "shell/langpack.h"
#include "shell/mainframe.h"
#include "storage/device.h"

#include <QStringList>

#include <functional>
#include <memory>

class CKeelstoneApp {
public:
    using Enumerate = std::function<void(ks::DeviceList &, ks::LogSink *)>;

    // Nothing (and no window) when the pack cannot be loaded or the first
    // document cannot be made.
    static std::unique_ptr<CKeelstoneApp> start(const QString &programFolder, const QStringList &images,
                                                const Enumerate &enumerate);
    ~CKeelstoneApp();

    int languageByte() const { return languageByte_; }
    QString packName() const { return packName_; }
    keelstone::LanguagePack &pack() { return pack_; }
    CMainFrame &frame() { return *frame_; }

private:
    CKeelstoneApp() = default;
    int languageByte_ = 0;
    QString packName_;
    keelstone::LanguagePack pack_;
    std::unique_ptr<CMainFrame> frame_;
};

// The machine's disks, as the splash screen lists them.
void enumerateMachineDisks(ks::DeviceList &list, ks::LogSink *sink);
