// Hands work from a worker thread to the thread of a receiving object and
// waits until it has run there. On the receiver's own thread the work runs
// at once (a blocking queued call onto the calling thread would deadlock).
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <utility>

template <typename Fn>
void runOnGui(QObject *receiver, Fn &&fn) {
    if (!receiver)
        return;
    if (QThread::currentThread() == receiver->thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(receiver, std::forward<Fn>(fn), Qt::BlockingQueuedConnection);
}
