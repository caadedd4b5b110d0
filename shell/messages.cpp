#include "shell/messages.h"

#include <QFileDialog>
#include <QMessageBox>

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

QString askFileName(QWidget *parent, const FileRequest &request) {
    if (fileHook)
        return fileHook(request);
    if (request.kind == FileRequest::Folder)
        return QFileDialog::getExistingDirectory(parent);
    QFileDialog dialog(parent);
    dialog.setAcceptMode(request.kind == FileRequest::Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(request.kind == FileRequest::Save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(request.defaultSuffix);
    if (!request.filters.isEmpty())
        dialog.setNameFilters(request.filters);
    if (!request.defaultName.isEmpty())
        dialog.selectFile(request.defaultName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().front();
}

} // namespace keelstone
