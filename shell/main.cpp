// KeelstoneDesk [IMAGE...]: the window program; named images are opened at start.
#include "shell/app.h"

#include <QApplication>

int main(int argc, char **argv) {
    QApplication qtApp(argc, argv);
    QApplication::setApplicationName("Keelstone");
    QStringList images = QApplication::arguments().mid(1);
    std::unique_ptr<CKeelstoneApp> app =
        CKeelstoneApp::start(QApplication::applicationDirPath(), images, enumerateMachineDisks);
    if (!app)
        return 1;
    app->frame().show();
    return QApplication::exec();
}
