#include "shell/app.h"

#include "jobs/sources.h"

#include <QDir>

std::unique_ptr<CKeelstoneApp> CKeelstoneApp::start(const QString &folder, const QStringList &images,
                                                    const Enumerate &enumerate) {
    std::unique_ptr<CKeelstoneApp> app(new CKeelstoneApp);
    app->languageByte_ = keelstone::readLanguageByte(folder);
    app->packName_ = keelstone::packFileName(app->languageByte_);
    if (!app->pack_.load(QDir(folder).filePath(app->packName_)))
        return nullptr;
    ks::setStringTable(&app->pack_);
    app->frame_ = std::make_unique<CMainFrame>(app->pack_, folder);
    app->frame_->setUp(enumerate);
    if (!app->frame_->newDocument())
        return nullptr;
    if (!images.isEmpty())
        app->frame_->openImages(images);
    return app;
}

CKeelstoneApp::~CKeelstoneApp() {
    frame_.reset();
    // The pack is released last: nothing may ask it for texts afterwards.
    ks::setStringTable(nullptr);
}

void enumerateMachineDisks(ks::DeviceList &list, ks::LogSink *sink) { ks::addMachineDisks(list, sink); }
