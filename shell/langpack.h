// Language packs: the byte in "mvcrp.dll" that chooses one, loading a pack's
// resource file, its string table, menus, toolbar and pictures.
#pragma once

#include "base/strings.h"

#include <QIcon>
#include <QKeySequence>
#include <QLocale>
#include <QPixmap>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace keelstone {

inline constexpr qint64 kLanguageOffset = 219;

// The byte at offset 219 of "mvcrp.dll" in folder; 0 when the file cannot
// be opened or is too short.
int readLanguageByte(const QString &folder);
// Pack file for a language byte: 2 English, 1 Traditional, else Simplified.
QString packFileName(int languageByte);
// Writes value in place (never creating the file); false when it cannot.
bool writeLanguageByte(const QString &folder, int value);

struct MenuNode {
    enum Kind { Item, Popup, Separator } kind = Item;
    int command = 0;
    int textId = 0;
    std::vector<MenuNode> children;
};

struct MenuResource {
    std::vector<MenuNode> popups;
    std::vector<std::pair<int, QKeySequence>> keys;
};

class LanguagePack : public ks::StringTable {
public:
    // Registers the pack's resource file; false when it cannot be loaded or
    // lacks its string table.
    bool load(const QString &path);
    void unload();
    ~LanguagePack() override { unload(); }

    std::string text(int id) const override;
    QString string(int id) const { return QString::fromStdString(text(id)); }
    // Every id of the string table, in order.
    std::vector<int> ids() const;
    // The pack's language: numbers the window shows are grouped by its
    // conventions (English for a pack that names none).
    const QLocale &locale() const { return locale_; }

    const MenuResource *menu(int id) const;
    const std::vector<int> &toolbarCommands() const { return toolbar_; }
    QPixmap toolbarImage(int index, bool hot) const;
    // Bitmap 135 cut into 16 by 16 images, magenta transparent.
    const std::vector<QIcon> &treeImages() const { return treeImages_; }
    QIcon icon(int id) const;
    QString busyAnimationPath() const { return root_ + "/busy.gif"; }
    // Bundled file-type icon by kind ("folder", "text", "image", ...).
    QIcon fileTypeIcon(const QString &kind) const;

private:
    QString path_;
    QString root_;
    std::map<int, std::string> strings_;
    std::map<int, MenuResource> menus_;
    std::vector<int> toolbar_;
    std::vector<QIcon> treeImages_;
    QLocale locale_{QLocale::English};
};

// Parsers of the pack's text files, public for the tests.
std::map<int, std::string> parseStrings(const QByteArray &utf8);
std::map<int, MenuResource> parseMenus(const QByteArray &text);

} // namespace keelstone
