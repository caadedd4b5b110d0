/*
 * Builds the dialog and runs the folder walk on a worker thread, so the window stays responsive.
 * start() creates the worker, whose row callback posts addRow() calls to the window's thread. The
 * worker's finished signal then leads to onWorkerDone(), which frees it and enables the start
 * button again. Both threads touch stopFlag_, which is atomic; the widgets, rowCount_ and worker_
 * belong to the window's thread. A non-null worker_ means a walk is running or its end has not
 * been handled yet.
 */
#include "papyrid_window.h"

#include "walk.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

namespace papyrid {

namespace {
constexpr int kStateColumnWidth = 50;
constexpr int kNewNameColumnWidth = 180;
}

PapyridWindow::PapyridWindow(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("自动识别文档"));
    // The only window: give it minimise and maximise like a main window.
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
    setSizeGripEnabled(true);

    // Path before renaming, outcome, and the name a renamed file has now.
    list_ = new QTableWidget(0, 3, this);
    list_->setObjectName(QStringLiteral("fileList"));
    list_->setHorizontalHeaderLabels({QStringLiteral("路径名称"), QStringLiteral("状态"), QStringLiteral("新名称")});
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(true);
    list_->setWordWrap(false);
    // Eliding in the middle keeps the start of the path and the file name visible; addRow() puts
    // the full text in a tooltip.
    list_->setTextElideMode(Qt::ElideMiddle);
    list_->verticalHeader()->hide();
    list_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 6);
    QHeaderView* header = list_->horizontalHeader();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setHighlightSections(false);
    // The path column takes whatever width the other two leave; the user can drag only the new
    // name column.
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    header->resizeSection(1, kStateColumnWidth);
    header->setSectionResizeMode(2, QHeaderView::Interactive);
    header->resizeSection(2, kNewNameColumnWidth);

    auto* pathLabel = new QLabel(QStringLiteral("文件路径:"), this);
    folderEdit_ = new QLineEdit(this);
    folderEdit_->setObjectName(QStringLiteral("folderEdit"));
    // The user cannot type here, but the box still stores the chosen folder: setFolder() writes it
    // and folder() reads it back.
    folderEdit_->setEnabled(false);
    pathLabel->setBuddy(folderEdit_);

    browseButton_ = new QPushButton(QStringLiteral("..."), this);
    browseButton_->setObjectName(QStringLiteral("browseButton"));
    browseButton_->setFixedWidth(browseButton_->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 24);
    startButton_ = new QPushButton(QStringLiteral("确定"), this);
    startButton_->setObjectName(QStringLiteral("startButton"));
    startButton_->setDefault(true);
    stopButton_ = new QPushButton(QStringLiteral("停止"), this);
    stopButton_->setObjectName(QStringLiteral("stopButton"));
    aboutButton_ = new QPushButton(QStringLiteral("关于"), this);
    aboutButton_->setObjectName(QStringLiteral("aboutButton"));

    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(pathLabel);
    folderRow->addWidget(folderEdit_, 1);
    folderRow->addWidget(browseButton_);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(startButton_);
    buttonRow->addWidget(stopButton_);
    buttonRow->addWidget(aboutButton_);

    // The widgets are children of the dialog and the rows become part of this layout, so Qt frees
    // them all with the window.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_, 1);
    layout->addLayout(folderRow);
    layout->addLayout(buttonRow);

    connect(browseButton_, &QPushButton::clicked, this, &PapyridWindow::chooseFolder);
    connect(startButton_, &QPushButton::clicked, this, &PapyridWindow::start);
    connect(stopButton_, &QPushButton::clicked, this, &PapyridWindow::stop);
    connect(aboutButton_, &QPushButton::clicked, this, &PapyridWindow::showAbout);

    resize(640, 440);
}

PapyridWindow::~PapyridWindow()
{
    // The worker only posts to this window and never waits on it, so it
    // always reaches its end once it sees the flag.
    if (worker_) {
        // The flag has to be set before the wait, or closing the window would last as long as the
        // rest of the walk. Deleting comes after the wait because a QThread must not be destroyed
        // while it runs.
        stopFlag_ = true;
        worker_->wait();
        delete worker_;
    }
}

void PapyridWindow::setFolder(const QString& folder)
{
    folderEdit_->setText(folder);
}

QString PapyridWindow::folder() const
{
    return folderEdit_->text();
}

void PapyridWindow::chooseFolder()
{
    QFileDialog dialog(this, QStringLiteral("please select path"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setSupportedSchemes({QStringLiteral("file")});
    if (!folder().isEmpty())
        dialog.setDirectory(folder());
    // Cancelling forgets the earlier folder, so a following start() only empties the list. The
    // error exits below leave the earlier folder in place.
    if (dialog.exec() != QDialog::Accepted) {
        folderEdit_->clear();
        return;
    }
    const QList<QUrl> urls = dialog.selectedUrls();
    if (urls.isEmpty() || !urls.first().isLocalFile()) {
        QMessageBox::critical(this, windowTitle(), QStringLiteral("Fail   to   get   directory!"));
        return;
    }
    QString path = urls.first().toLocalFile();
    if (path.isEmpty()) {
        QMessageBox::critical(this, windowTitle(), QStringLiteral("Fail   to   get   directory"));
        return;
    }
    // "/data/docs/" becomes "/data/docs", while the root "/" stays as it is.
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    setFolder(path);
}

void PapyridWindow::start()
{
    // A second start during a walk would lose the running thread's pointer and clear a stop
    // request meant for it.
    if (worker_)
        return;
    list_->setRowCount(0);
    rowCount_ = 0;
    // Reset before the thread exists: a stop left from the last walk would end this one at once,
    // and a reset made later could wipe out a new request.
    stopFlag_ = false;
    const QString chosen = folder();
    if (chosen.isEmpty())
        return;

    startButton_->setEnabled(false);
    // Encoded here and copied into the lambda, so the worker reads no widget.
    const std::string root = QFile::encodeName(chosen).toStdString();
    worker_ = QThread::create([this, root] {
        // Runs on the worker: rows reach the list only through queued calls.
        walkFolder(root, stopFlag_, WalkOptions{}, [this](const Row& row) {
            // The strings are built on the worker and captured by value, because the queued call
            // runs after this callback and its row are gone.
            const QString path = QFile::decodeName(QByteArray::fromStdString(row.path));
            const bool renamed = succeeded(row.outcome);
            const QString newName = renamed ? QFileInfo(QFile::decodeName(QByteArray::fromStdString(row.newPath))).fileName()
                                            : QString();
            QMetaObject::invokeMethod(this, [this, path, renamed, newName] { addRow(path, renamed, newName); },
                                      Qt::QueuedConnection);
        });
    });
    // finished is emitted on the worker and queued behind the last row.
    connect(worker_, &QThread::finished, this, &PapyridWindow::onWorkerDone, Qt::QueuedConnection);
    // Started only after the connection is made, so even a very short walk cannot finish
    // unnoticed.
    worker_->start();
}

void PapyridWindow::stop()
{
    // Only a request: the entry being examined is still completed and its row shown. The start
    // button stays disabled until onWorkerDone() runs.
    stopFlag_ = true;
}

void PapyridWindow::showAbout()
{
    QMessageBox::about(this, QStringLiteral("关于 Papyrid"),
                       QStringLiteral("<b>Papyrid 1.0 版</b><p>按内容识别 Word、Excel 和 PowerPoint "
                                      "文档，并改成正确的扩展名。</p>"));
}

void PapyridWindow::addRow(const QString& path, bool renamed, const QString& newName)
{
    // Matches the table's row count, since start() resets both together and cannot do so while
    // rows of a walk are still queued.
    const int row = rowCount_++;
    list_->insertRow(row);
    list_->setItem(row, 0, new QTableWidgetItem(path));
    list_->setItem(row, 1, new QTableWidgetItem(renamed ? QStringLiteral("成功") : QStringLiteral("失败")));
    list_->setItem(row, 2, new QTableWidgetItem(newName));
    list_->item(row, 0)->setToolTip(path);
    list_->item(row, 2)->setToolTip(newName);
    list_->scrollToItem(list_->item(row, 0));
}

void PapyridWindow::onWorkerDone()
{
    // The finished signal is emitted just before the thread really ends, so this short wait must
    // come before the delete.
    worker_->wait();
    delete worker_;
    worker_ = nullptr;
    startButton_->setEnabled(true);
    // Emitted last, with worker_ already null, so a connected slot may call start() again straight
    // away.
    emit walkFinished();
}

}  // namespace papyrid
