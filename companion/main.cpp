#include "cli.h"
#include "papyrid_window.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <cstring>
#include <iostream>

int main(int argc, char* argv[])
{
    // The command line runs before any Qt set-up so it needs no display.
    if (argc > 1 && std::strcmp(argv[1], "--cli") == 0)
        return papyrid::runCli(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Papyrid"));
    // The window speaks Chinese whatever the locale; Qt's own dialogs (the
    // folder chooser, message box buttons) follow when the catalogue exists.
    QTranslator qtStrings;
    if (qtStrings.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtStrings);
    papyrid::PapyridWindow window;
    window.show();
    return app.exec();
}
