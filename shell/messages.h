// Message boxes and file choosers of the shell, with hooks the tests use to
// answer them.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace keelstone {

// When set, receives (caption, text) instead of a box being shown.
extern std::function<void(const QString &, const QString &)> messageHook;

void showMessage(QWidget *parent, const QString &caption, const QString &text);

// What a file chooser is asked for.
struct FileRequest {
    enum Kind { Open, Save, Folder } kind = Open;
    QString defaultSuffix; // added to a typed name without one
    QString defaultName;
    QStringList filters;   // "name (*.ext)" entries
    // When set, the chooser starts in the folder last used under this key
    // (QSettings) and remembers the folder of the choice.
    QString folderKey;
    // With both set, a folder chooser shows a tick box with this text under
    // the folders, starting from *checked and writing its state back.
    QString checkText;
    bool *checked = nullptr;
};

// When set, answers the chooser instead of a dialog (an empty path cancels).
extern std::function<QString(const FileRequest &)> fileHook;

// The chosen path, or an empty text when the user cancelled. Saving asks
// before overwriting an existing file.
QString askFileName(QWidget *parent, const FileRequest &request);
// Several existing files (an Open request); a hook answers with paths
// separated by new lines.
QStringList askFileNames(QWidget *parent, const FileRequest &request);

} // namespace keelstone
