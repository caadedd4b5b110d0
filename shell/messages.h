// Message boxes of the shell, with a hook the tests use to answer them.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace keelstone {

// When set, receives (caption, text) instead of a box being shown.
extern std::function<void(const QString &, const QString &)> messageHook;

void showMessage(QWidget *parent, const QString &caption, const QString &text);

} // namespace keelstone
