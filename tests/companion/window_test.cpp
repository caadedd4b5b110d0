#include "doc_fixtures.h"
#include "papyrid_window.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest>

using namespace papyrid;
using namespace papyrid::fixtures;

class WindowTest : public QObject {
    Q_OBJECT

private:
    template <typename T>
    static T* child(QWidget& w, const char* name)
    {
        T* c = w.findChild<T*>(QLatin1String(name));
        if (!c)
            qFatal("no child %s", name);
        return c;
    }

    static QStringList column(QTableWidget* list, int col)
    {
        QStringList out;
        for (int r = 0; r < list->rowCount(); ++r)
            out << list->item(r, col)->text();
        return out;
    }

private slots:
    void layoutAndTexts()
    {
        PapyridWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(w.windowTitle().startsWith(QStringLiteral("自动识别文档")));
        auto* list = child<QTableWidget>(w, "fileList");
        QCOMPARE(list->horizontalHeaderItem(0)->text(), QStringLiteral("路径名称"));
        QCOMPARE(list->horizontalHeaderItem(1)->text(), QStringLiteral("状态"));
        QCOMPARE(list->horizontalHeaderItem(2)->text(), QStringLiteral("新名称"));
        QCOMPARE(list->columnWidth(1), 50);
        QCOMPARE(list->columnWidth(0), list->viewport()->width() - 50 - list->columnWidth(2));
        QVERIFY(!child<QLineEdit>(w, "folderEdit")->isEnabled());
        QCOMPARE(child<QPushButton>(w, "browseButton")->text(), QStringLiteral("..."));
        QCOMPARE(child<QPushButton>(w, "startButton")->text(), QStringLiteral("确定"));
        QCOMPARE(child<QPushButton>(w, "stopButton")->text(), QStringLiteral("停止"));
        QCOMPARE(child<QPushButton>(w, "aboutButton")->text(), QStringLiteral("关于"));
    }

    void startListsRowsThenEnablesStart()
    {
        TempFolder dir;
        const QString root = QString::fromStdString(dir.path().string());
        writeFile(dir.path() / "a.bin", wordDocument());
        writeFile(dir.path() / "b.txt", text("plain"));
        writeFile(dir.path() / "sub" / "c", workbook());

        PapyridWindow w;
        w.show();
        auto* list = child<QTableWidget>(w, "fileList");
        auto* start = child<QPushButton>(w, "startButton");
        list->setRowCount(1);  // rows of an earlier walk are dropped on start
        w.setFolder(root);

        QSignalSpy finished(&w, &PapyridWindow::walkFinished);
        QTest::mouseClick(start, Qt::LeftButton);
        QVERIFY(!start->isEnabled());
        QVERIFY(w.walkRunning());
        QTest::mouseClick(start, Qt::LeftButton);  // disabled: no second walk
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.count(), 1);

        QVERIFY(start->isEnabled());
        QVERIFY(!w.walkRunning());
        QCOMPARE(column(list, 0), QStringList({root + "/a.bin", root + "/b.txt", root + "/sub/c"}));
        QCOMPARE(column(list, 1), QStringList({QStringLiteral("成功"), QStringLiteral("失败"), QStringLiteral("成功")}));
        QCOMPARE(column(list, 2), QStringList({"a.doc", "", "c.xls"}));
        QVERIFY(std::filesystem::exists(dir.path() / "a.doc"));
        QVERIFY(std::filesystem::exists(dir.path() / "sub" / "c.xls"));
    }

    void startWithoutFolderDoesNothing()
    {
        PapyridWindow w;
        w.show();
        auto* list = child<QTableWidget>(w, "fileList");
        list->setRowCount(2);
        QTest::mouseClick(child<QPushButton>(w, "startButton"), Qt::LeftButton);
        QCOMPARE(list->rowCount(), 0);
        QVERIFY(!w.walkRunning());
        QVERIFY(child<QPushButton>(w, "startButton")->isEnabled());
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
