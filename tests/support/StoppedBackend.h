#pragma once

#include "Wait.h"

#include <QChar>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <csignal>
#include <sys/types.h>
#include <utility>

namespace tellmora::test {

// The state letter of a process as the kernel reports it (T: stopped).
inline QChar processState(int pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return QChar();
    const QByteArray text = stat.readAll();
    const qsizetype end = text.lastIndexOf(')'); // the command name may hold anything
    return end >= 0 && end + 2 < text.size() ? QChar::fromLatin1(text.at(end + 2)) : QChar();
}

// A backend stopped (SIGSTOP) as a frozen network or a stalled server leaves
// it: it reads nothing and answers nothing until resumed. The test server
// runs as the tester, or as nobody when the tests run as root: either may
// signal it. Should the code under test wait for it for good, the safety net
// resumes it, and resumedByNet() says that the wait did not end by itself.
class StoppedBackend
{
public:
    explicit StoppedBackend(int pid) : m_pid(pid)
    {
        m_net.setSingleShot(true);
        QObject::connect(&m_net, &QTimer::timeout, [this] {
            m_byNet = true;
            resume();
        });
        if (pid <= 0 || ::kill(pid_t(pid), SIGSTOP) != 0)
            return;
        m_stopped = true;
        m_net.start(SafetyNetMs);
        // The signal takes effect a moment later: nothing may reach the backend before.
        (void)waitForExternal([pid] { return processState(pid) == QLatin1Char('T'); });
    }
    ~StoppedBackend() { resume(); }
    StoppedBackend(const StoppedBackend &) = delete;
    StoppedBackend &operator=(const StoppedBackend &) = delete;

    bool stopped() const { return m_stopped && processState(m_pid) == QLatin1Char('T'); }
    bool resumedByNet() const { return m_byNet; }
    void resume()
    {
        m_net.stop();
        if (std::exchange(m_stopped, false))
            ::kill(pid_t(m_pid), SIGCONT);
    }

private:
    int m_pid;
    bool m_stopped = false;
    bool m_byNet = false;
    QTimer m_net;
};

} // namespace tellmora::test
