// Builds Qt menus from a pack's menu resources. Every action carries its
// command id; a menu's actions call back with that id.
#pragma once

#include "shell/langpack.h"

#include <QMenu>
#include <QMenuBar>

#include <functional>

namespace keelstone {

using CommandHandler = std::function<void(int)>;

// The first submenu of a menu resource as a popup (context menus).
QMenu *buildPopup(const LanguagePack &pack, int menuId, QWidget *parent, const CommandHandler &handler);
// Every submenu of a menu resource, added to a menu bar. An item whose
// command has an accelerator in keys shows the keys beside its text.
void fillMenuBar(QMenuBar *bar, const LanguagePack &pack, int menuId, const CommandHandler &handler,
                 const std::vector<std::pair<int, QKeySequence>> &keys = {});
// The action of a command inside a menu (searched in submenus too), or null.
QAction *findCommand(QMenu *menu, int command);

} // namespace keelstone
