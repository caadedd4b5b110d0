#include "shell/langpack.h"

#include <QBitmap>
#include <QFile>
#include <QImage>
#include <QResource>

#include <atomic>

namespace keelstone {

namespace {

std::atomic<int> packCounter{0};

QByteArray readResource(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

int readLanguageByte(const QString &folder) {
    QFile file(folder + "/mvcrp.dll");
    if (!file.open(QIODevice::ReadOnly) || !file.seek(kLanguageOffset))
        return 0;
    char byte = 0;
    return file.read(&byte, 1) == 1 ? static_cast<unsigned char>(byte) : 0;
}

QString packFileName(int languageByte) {
    switch (languageByte) {
    case 2: return "KeelstoneXe.rcc";
    case 1: return "KeelstoneXf.rcc";
    default: return "KeelstoneXz.rcc";
    }
}

bool writeLanguageByte(const QString &folder, int value) {
    QFile file(folder + "/mvcrp.dll");
    if (!file.exists() || !file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        return false;
    // The file is never grown: a short file keeps its size.
    if (file.size() <= kLanguageOffset || !file.seek(kLanguageOffset))
        return false;
    char byte = static_cast<char>(value);
    return file.write(&byte, 1) == 1;
}

std::map<int, std::string> parseStrings(const QByteArray &utf8) {
    std::map<int, std::string> out;
    for (const QByteArray &raw : utf8.split('\n')) {
        QByteArray line = raw.endsWith('\r') ? raw.chopped(1) : raw;
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        int tab = line.indexOf('\t');
        bool ok = false;
        int id = tab > 0 ? line.left(tab).toInt(&ok) : 0;
        if (!ok)
            continue;
        QByteArray text = line.mid(tab + 1);
        text.replace("\\t", "\t").replace("\\n", "\n");
        out[id] = text.toStdString();
    }
    return out;
}

std::map<int, MenuResource> parseMenus(const QByteArray &text) {
    std::map<int, MenuResource> menus;
    MenuResource *menu = nullptr;
    std::vector<MenuNode *> open;
    for (const QByteArray &raw : text.split('\n')) {
        QList<QByteArray> words = raw.simplified().split(' ');
        if (words.isEmpty() || words[0].isEmpty() || words[0].startsWith('#'))
            continue;
        const QByteArray &word = words[0];
        if (word == "menu" && words.size() >= 2) {
            menu = &menus[words[1].toInt()];
            open.clear();
        } else if (!menu) {
            continue;
        } else if (word == "popup" && words.size() >= 2) {
            MenuNode node{MenuNode::Popup, 0, words[1].toInt(), {}};
            auto &siblings = open.empty() ? menu->popups : open.back()->children;
            siblings.push_back(node);
            open.push_back(&siblings.back());
        } else if (word == "end") {
            if (!open.empty())
                open.pop_back();
        } else if ((word == "item" || word == "sep") && !open.empty()) {
            MenuNode node;
            if (word == "sep") {
                node.kind = MenuNode::Separator;
            } else if (words.size() >= 2) {
                node.command = words[1].toInt();
                node.textId = words.size() >= 3 ? words[2].toInt() : node.command;
            }
            open.back()->children.push_back(node);
        } else if (word == "key" && words.size() >= 3) {
            menu->keys.emplace_back(words[1].toInt(), QKeySequence(QString::fromLatin1(words[2])));
        }
    }
    return menus;
}

bool LanguagePack::load(const QString &path) {
    unload();
    QString root = QString("/keelstone-pack%1").arg(packCounter.fetch_add(1));
    if (!QResource::registerResource(path, root))
        return false;
    path_ = path;
    root_ = ":" + root;
    strings_ = parseStrings(readResource(root_ + "/strings.txt"));
    if (strings_.empty()) {
        unload();
        return false;
    }
    const QString language = QString::fromUtf8(readResource(root_ + "/locale.txt")).trimmed();
    locale_ = language.isEmpty() ? QLocale(QLocale::English) : QLocale(language);
    menus_ = parseMenus(readResource(root_ + "/menus.txt"));
    for (const QByteArray &line : readResource(root_ + "/toolbar.txt").split('\n')) {
        bool ok = false;
        int command = line.trimmed().toInt(&ok);
        if (ok)
            toolbar_.push_back(command);
    }
    QImage strip(root_ + "/bitmap135.png");
    for (int x = 0; x + 16 <= strip.width(); x += 16) {
        QPixmap cell = QPixmap::fromImage(strip.copy(x, 0, 16, 16));
        cell.setMask(cell.createMaskFromColor(QColor(255, 0, 255)));
        treeImages_.push_back(QIcon(cell));
    }
    return true;
}

void LanguagePack::unload() {
    if (!path_.isEmpty())
        QResource::unregisterResource(path_, root_.mid(1));
    path_.clear();
    root_.clear();
    strings_.clear();
    menus_.clear();
    toolbar_.clear();
    treeImages_.clear();
    locale_ = QLocale(QLocale::English);
}

std::string LanguagePack::text(int id) const {
    auto it = strings_.find(id);
    return it == strings_.end() ? std::string() : it->second;
}

std::vector<int> LanguagePack::ids() const {
    std::vector<int> out;
    out.reserve(strings_.size());
    for (const auto &entry : strings_)
        out.push_back(entry.first);
    return out;
}

const MenuResource *LanguagePack::menu(int id) const {
    auto it = menus_.find(id);
    return it == menus_.end() ? nullptr : &it->second;
}

QPixmap LanguagePack::toolbarImage(int index, bool hot) const {
    QPixmap strip(root_ + (hot ? "/toolbar307.png" : "/toolbar140.png"));
    return strip.copy(index * 55, 0, 55, 48);
}

QIcon LanguagePack::icon(int id) const { return QIcon(QString("%1/icon%2.png").arg(root_).arg(id)); }

QIcon LanguagePack::fileTypeIcon(const QString &kind) const {
    return QIcon(QString("%1/type-%2.png").arg(root_, kind));
}

} // namespace keelstone
