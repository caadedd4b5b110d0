#include "shell/messages.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

namespace keelstone {

std::function<void(const QString &, const QString &)> messageHook;
std::function<QString(const FileRequest &)> fileHook;

void showMessage(QWidget *parent, const QString &caption, const QString &text) {
    if (messageHook) {
        messageHook(caption, text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    box.exec();
}

namespace {

QString lastFolder(const FileRequest &request) {
    return request.folderKey.isEmpty() ? QString() : QSettings().value("folders/" + request.folderKey).toString();
}

void rememberFolder(const FileRequest &request, const QString &chosen) {
    if (request.folderKey.isEmpty() || chosen.isEmpty())
        return;
    QFileInfo info(chosen);
    QSettings().setValue("folders/" + request.folderKey, info.isDir() ? info.absoluteFilePath() : info.absolutePath());
}

} // namespace

QStringList askFileNames(QWidget *parent, const FileRequest &request) {
    if (fileHook) {
        QStringList paths = fileHook(request).split('\n', Qt::SkipEmptyParts);
        return paths;
    }
    QFileDialog dialog(parent, QString(), lastFolder(request));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    if (!request.filters.isEmpty())
        dialog.setNameFilters(request.filters);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    QStringList paths = dialog.selectedFiles();
    if (!paths.isEmpty())
        rememberFolder(request, paths.front());
    return paths;
}

QString askFileName(QWidget *parent, const FileRequest &request) {
    if (fileHook)
        return fileHook(request);
    if (request.kind == FileRequest::Folder && request.checked) {
        QFileDialog dialog(parent, QString(), lastFolder(request));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
        dialog.resize(820, 520);
        auto *box = new QCheckBox(request.checkText, &dialog);
        box->setChecked(*request.checked);
        if (auto *grid = qobject_cast<QGridLayout *>(dialog.layout()))
            grid->addWidget(box, grid->rowCount(), 0, 1, grid->columnCount());
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return {};
        *request.checked = box->isChecked();
        rememberFolder(request, dialog.selectedFiles().front());
        return dialog.selectedFiles().front();
    }
    if (request.kind == FileRequest::Folder) {
        QString folder = QFileDialog::getExistingDirectory(parent, QString(), lastFolder(request));
        rememberFolder(request, folder);
        return folder;
    }
    QFileDialog dialog(parent, QString(), lastFolder(request));
    dialog.setAcceptMode(request.kind == FileRequest::Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(request.kind == FileRequest::Save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(request.defaultSuffix);
    if (!request.filters.isEmpty())
        dialog.setNameFilters(request.filters);
    if (!request.defaultName.isEmpty())
        dialog.selectFile(request.defaultName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    rememberFolder(request, dialog.selectedFiles().front());
    return dialog.selectedFiles().front();
}

} // namespace keelstone
