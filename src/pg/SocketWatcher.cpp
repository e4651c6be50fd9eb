/*
 * Wraps one socket descriptor in a read and a write QSocketNotifier, both forwarding to the one
 * activated() signal. watch() only toggles them while the descriptor stays the same, and replaces
 * both when it changes or after stop().
 */
#include "pg/SocketWatcher.h"

#include <QSocketNotifier>

namespace tellmora::pg {

SocketWatcher::SocketWatcher(QObject *parent)
    : QObject(parent)
{
}

void SocketWatcher::dropNotifiers()
{
    // Deleted later: a notifier may be the sender of the signal being handled.
    for (QSocketNotifier *notifier : {readNotifier, writeNotifier}) {
        if (notifier) {
            // Disabling first keeps a notifier that is waiting for deletion from firing again.
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    readNotifier = nullptr;
    writeNotifier = nullptr;
}

void SocketWatcher::watch(int socket, bool read, bool write)
{
    // Both notifiers are created together, so checking one covers the first call and the call
    // after stop(). watch(5, true, false) then watch(5, false, true) only flips their enabling.
    if (socket != fd || !readNotifier) {
        dropNotifiers();
        fd = socket;
        readNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
        writeNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, this);
        connect(readNotifier, &QSocketNotifier::activated, this, &SocketWatcher::activated);
        connect(writeNotifier, &QSocketNotifier::activated, this, &SocketWatcher::activated);
    }
    readNotifier->setEnabled(read);
    writeNotifier->setEnabled(write);
}

void SocketWatcher::stop()
{
    dropNotifiers();
    fd = -1;
}

} // namespace tellmora::pg
