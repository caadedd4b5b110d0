#include "shell/menus.h"

namespace keelstone {

namespace {

using Keys = std::vector<std::pair<int, QKeySequence>>;

void addNodes(QMenu *menu, const LanguagePack &pack, const std::vector<MenuNode> &nodes,
              const CommandHandler &handler, const Keys &keys = {}) {
    for (const MenuNode &node : nodes) {
        switch (node.kind) {
        case MenuNode::Separator: menu->addSeparator(); break;
        case MenuNode::Popup: addNodes(menu->addMenu(pack.string(node.textId)), pack, node.children, handler, keys); break;
        case MenuNode::Item: {
            QString text = pack.string(node.textId);
            // Shown only: the main window binds the keys itself, so a menu
            // rebuilt per tab never makes a shortcut ambiguous.
            for (const auto &[command, key] : keys)
                if (command == node.command)
                    text += "\t" + key.toString(QKeySequence::NativeText);
            QAction *action = menu->addAction(text);
            int command = node.command;
            action->setData(command);
            QObject::connect(action, &QAction::triggered, menu, [handler, command] { handler(command); });
            break;
        }
        }
    }
}

} // namespace

QMenu *buildPopup(const LanguagePack &pack, int menuId, QWidget *parent, const CommandHandler &handler) {
    auto *menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const MenuResource *resource = pack.menu(menuId);
    if (resource && !resource->popups.empty())
        addNodes(menu, pack, resource->popups.front().children, handler);
    return menu;
}

void fillMenuBar(QMenuBar *bar, const LanguagePack &pack, int menuId, const CommandHandler &handler,
                 const Keys &keys) {
    bar->clear();
    const MenuResource *resource = pack.menu(menuId);
    if (!resource)
        return;
    for (const MenuNode &popup : resource->popups)
        addNodes(bar->addMenu(pack.string(popup.textId)), pack, popup.children, handler, keys);
}

QAction *findCommand(QMenu *menu, int command) {
    for (QAction *action : menu->actions()) {
        if (action->menu()) {
            if (QAction *found = findCommand(action->menu(), command))
                return found;
        } else if (action->data().toInt() == command && !action->isSeparator()) {
            return action;
        }
    }
    return nullptr;
}

} // namespace keelstone
