// KeelstoneDesk [IMAGE...]: the window program; named images are opened at start.
#include "shell/app.h"

#include <QApplication>

int main(int argc, char **argv) {
    QApplication qtApp(argc, argv);
    QApplication::setApplicationName("Keelstone");
    QApplication::setOrganizationName("Keelstone");
    QStringList images = QApplication::arguments().mid(1);
    std::unique_ptr<CKeelstoneApp> app =
        CKeelstoneApp::start(QApplication::applicationDirPath(), images, enumerateMachineDisks);
    if (!app)
        return 1;
    // The window's size and dock layout of the last run (the tests start
    // from the default layout).
    app->frame().rememberLayout();
    app->frame().show();
    return QApplication::exec();
}
