#pragma once

#include <QObject>

class QSocketNotifier;

namespace tellmora::pg {

// Turns one socket descriptor into a single activated() signal for
// readability and writability.
class SocketWatcher : public QObject
{
    Q_OBJECT

public:
    explicit SocketWatcher(QObject *parent = nullptr);

    // A new descriptor always gets a fresh pair of notifiers (libpq may switch
    // sockets while it tries several addresses).
    void watch(int fd, bool read, bool write);
    void stop();

signals:
    void activated();

private:
    void dropNotifiers();

    int fd = -1;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
};

} // namespace tellmora::pg
