#include "shell/messages.h"

#include <QMessageBox>

namespace keelstone {

std::function<void(const QString &, const QString &)> messageHook;

void showMessage(QWidget *parent, const QString &caption, const QString &text) {
    if (messageHook) {
        messageHook(caption, text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    box.exec();
}

} // namespace keelstone
