// The program's only window: a folder chooser, start/stop and the list of
// files with their outcome.
#pragma once

#include <QDialog>
#include <QString>

#include <atomic>

class QLineEdit;
class QPushButton;
class QTableWidget;
class QThread;

namespace papyrid {

class PapyridWindow : public QDialog {
    Q_OBJECT
public:
    explicit PapyridWindow(QWidget* parent = nullptr);
    ~PapyridWindow() override;

    // What the folder chooser writes into the (disabled) edit box.
    void setFolder(const QString& folder);
    QString folder() const;
    bool walkRunning() const { return worker_ != nullptr; }

signals:
    // After the rows of a walk have all been added and start is enabled again.
    void walkFinished();

public slots:
    void chooseFolder();
    void start();
    void stop();
    void showAbout();

private slots:
    void addRow(const QString& path, bool renamed, const QString& newName);
    void onWorkerDone();

private:
    QTableWidget* list_ = nullptr;
    QLineEdit* folderEdit_ = nullptr;
    QPushButton* browseButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* aboutButton_ = nullptr;

    std::atomic<bool> stopFlag_{false};
    int rowCount_ = 0;
    QThread* worker_ = nullptr;
};

}  // namespace papyrid
