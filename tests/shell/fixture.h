// What the window tests and the screenshot helpers share: a program folder
// (copies of the language packs, an optional language byte file, and a small
// disk image whose second partition carries a VMFS logical-volume header),
// answers to dialogs, and a source as slow as a test wants.
#pragma once

#include "shell/messages.h"
#include "shell/treelist.h"
#include "partitions/analyse.h"
#include "storage/device.h"
#include "storage/file_source.h"
#include "guest_disk.h"
#include "temp_image.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace shelltest {

inline QString programFolder(const ks::test::TempDir &dir, std::optional<int> languageByte, bool packs = true) {
    QString folder = QString::fromStdString(dir.path().string());
    if (packs)
        for (const char *name : {"KeelstoneXe.rcc", "KeelstoneXf.rcc", "KeelstoneXz.rcc"})
            QFile::copy(QDir(KEELSTONE_DESK_DIR).filePath(name), QDir(folder).filePath(name));
    if (languageByte) {
        QFile file(QDir(folder).filePath("mvcrp.dll"));
        if (file.open(QIODevice::WriteOnly)) {
            QByteArray bytes(256, '\0');
            bytes[219] = char(*languageByte);
            file.write(bytes);
        }
    }
    return folder;
}

// 24 MiB: "Partition0" (FAT type, no file system) and "Partition1" whose
// logical-volume header names it VMFS; with lostVolume, also a 2 MiB volume
// at 20 MiB that no map entry describes (only a quick scan finds it).
inline QString vmfsHeaderImage(const ks::test::TempDir &dir, const std::string &name = "disk.img",
                               bool lostVolume = false) {
    std::vector<std::uint8_t> bytes(24u << 20, 0);
    auto entry = [&bytes](int index, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
        std::size_t at = 446 + 16 * std::size_t(index);
        bytes[at + 4] = type;
        ks::test::putLe32(bytes, at + 8, first);
        ks::test::putLe32(bytes, at + 12, count);
    };
    entry(0, 0x0C, 2048, 4096);
    entry(1, 0xFB, 8192, 32768);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    auto volumeHeader = [&bytes](std::size_t header, std::uint64_t size, const char *label) {
        ks::test::putLe32(bytes, header, 0xC001D00D);
        ks::test::putLe32(bytes, header + 4, 3);
        ks::test::putLe64(bytes, header + 0x200, size);
        ks::test::putText(bytes, header + 0x214, label);
        ks::test::putLe32(bytes, header + 0x274, 1);
        ks::test::putLe32(bytes, header + 0x278, 1);
        ks::test::putLe32(bytes, header + 0x280, 1);
    };
    volumeHeader(8192u * 512 + (1u << 20), 16u << 20, "datastore1");
    if (lostVolume)
        volumeHeader((20u << 20) + (1u << 20), 2u << 20, "lost");
    return QString::fromStdString(ks::test::writeReadOnly(dir / name, bytes));
}

// Hands the first visible modal dialog of type D to fn, looking every 10 ms
// for at least 60 s: the dialog opens later, inside the command under test.
template <typename D>
void whenModal(std::function<void(D *)> fn, int triesLeft = 6000) {
    QTimer::singleShot(10, [fn, triesLeft] {
        auto *dialog = qobject_cast<D *>(QApplication::activeModalWidget());
        if (dialog && dialog->isVisible())
            fn(dialog);
        else if (triesLeft > 0)
            whenModal<D>(fn, triesLeft - 1);
    });
}

// Answers the program's message boxes and file choosers for a test: every
// box shown is kept as "caption|text", every chooser gets answer.
struct Hooks {
    Hooks() {
        keelstone::messageHook = [this](const QString &caption, const QString &text) { shown << caption + "|" + text; };
        keelstone::fileHook = [this](const keelstone::FileRequest &request) {
            requests.push_back(request);
            return answer;
        };
    }
    ~Hooks() {
        keelstone::messageHook = nullptr;
        keelstone::fileHook = nullptr;
    }
    QStringList shown;
    QString answer;
    std::vector<keelstone::FileRequest> requests;
};

// A disk image whose reads wait while the gate is shut: a source as slow as
// the test wants, for as long as it wants.
class GatedSource : public ks::ByteSource {
public:
    explicit GatedSource(std::shared_ptr<const ks::ByteSource> inner) : inner_(std::move(inner)) {}
    std::int64_t size() const override { return inner_->size(); }
    ks::ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        std::unique_lock lock(mutex_);
        if (shut_)
            ++held_;
        // A reader on the window's own thread would wait for ever: the gate
        // gives way for good after a minute, and the test fails instead of
        // hanging.
        if (!opened_.wait_for(lock, std::chrono::seconds(60), [this] { return !shut_; }))
            shut_ = false;
        lock.unlock();
        return inner_->readAt(out, offset);
    }
    std::string describe() const override { return inner_->describe(); }

    void shut() {
        std::lock_guard lock(mutex_);
        shut_ = true;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            shut_ = false;
        }
        opened_.notify_all();
    }
    // Reads that arrived while the gate was shut.
    int held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    std::shared_ptr<const ks::ByteSource> inner_;
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    mutable int held_ = 0;
    mutable bool shut_ = false;
};

// The child of a tree item, or the row of a list, with this name.
inline CKeelstoneCtrlCtrl::Item *child(CKeelstoneCtrlCtrl::Item *parent, const QString &name) {
    for (int i = 0; parent && i < parent->childCount(); ++i)
        if (parent->child(i)->text(0) == name)
            return parent->child(i);
    return nullptr;
}

inline CKeelstoneCtrlCtrl::Item *row(CKeelstoneCtrlCtrl *list, const QString &name) {
    for (int i = 0; list && i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(0) == name)
            return list->topLevelItem(i);
    return nullptr;
}

// For the screenshot helpers, which have no test library: serves events
// until done() holds or ms have passed.
inline bool serveUntil(const std::function<bool()> &done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Lets the window paint before a screen grab.
inline void settle() { serveUntil([] { return false; }, 300); }

// Guest files whose folders lie apart on the disk (padding files between
// them), so that listing one needs reads of its own: a/, a/inner/, b/.
inline std::vector<ks::test::GuestFile> apartFolders() {
    return {
        {"pad1.bin", ks::test::patternBytes(200000, 1), ""},
        {"a/one.txt", ks::test::patternBytes(10, 2), ""},
        {"a/pad2.bin", ks::test::patternBytes(200000, 3), ""},
        {"a/inner/two.txt", ks::test::patternBytes(20, 4), ""},
        {"pad3.bin", ks::test::patternBytes(200000, 5), ""},
        {"b/three.txt", ks::test::patternBytes(30, 6), ""},
    };
}

// An image file as a device whose reads go through a gate, its partitions
// analysed (the gate is open).
inline ks::Device gatedDevice(const std::string &path, std::shared_ptr<GatedSource> &gate) {
    gate = std::make_shared<GatedSource>(ks::FileSource::open(path));
    ks::Device device;
    device.kind = ks::DeviceKind::ImageFile;
    device.path = device.displayName = path;
    device.sizeBytes = gate->size();
    device.source = gate;
    ks::OpenDevice open(device);
    ks::analyseDevice(device, open.handle());
    return device;
}

} // namespace shelltest
