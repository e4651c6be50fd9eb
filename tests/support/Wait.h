#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QProcess>
#include <QSignalSpy>
#include <QString>
#include <QTest>
#include <QTimer>

#ifdef QT_GUI_LIB
#include <QWindow>
#endif
#ifdef QT_WIDGETS_LIB
#include <QAbstractItemModel>
#include <QApplication>
#include <QTreeView>
#include <QWidget>
#endif

#include <algorithm>
#include <climits>
#include <functional>
#include <optional>
#include <type_traits>

// Waits that wake on the event that ends them.
//
// QTest's own waits (qWait, its predicate form and the try-macros) sleep 10 ms between
// passes of the event loop.
// While they sleep nobody reads a socket, so rows crawl and tests fail on a busy machine.
// These waits block in the event dispatcher until the next event arrives (a readable socket,
// a timer, a posted event, a finished worker), look again, and block again: nothing is ever
// left unread while a test waits.
//
// Every time limit here is a safety net for a test that would otherwise hang, never a
// measure: a machine running every core at four times its capacity does not reach it.
// No test outcome may depend on how long something took.
namespace tellmora::test {

inline constexpr int SafetyNetMs = 240000;

// Period at which a wait looks again at state that no event of this process announces.
inline constexpr int ExternalRecheckMs = 20;

// Runs the event loop until done() holds; false only when the safety net ran out first.
// done() is looked at after every event, so it must be cheap, and the state it reads must
// change in reply to an event of this thread (a socket, a timer, a queued signal): state
// another thread or process changes without telling this thread would only be seen when
// some unrelated event arrives.
//
// recheckMs is for exactly that state (a server's pg_stat_activity, a file another process
// writes, a flag a worker thread sets): done() is then looked at on a timer of that period
// instead, which also suits a done() that asks the server, and the loop keeps serving
// every other event in between.
inline bool waitUntil(const std::function<bool()> &done, int safetyNetMs = SafetyNetMs,
                      int recheckMs = 0)
{
    if (done())
        return true;
    const QDeadlineTimer deadline(safetyNetMs);
    QTimer net; // wakes a dispatcher that has nothing else to do when the net runs out
    net.setSingleShot(true);
    net.setTimerType(Qt::PreciseTimer); // a coarse one may fire early, and the wait never end
    net.start(safetyNetMs);
    bool held = false;
    bool due = recheckMs <= 0;
    QTimer recheck;
    if (recheckMs > 0) {
        QObject::connect(&recheck, &QTimer::timeout, [&due] { due = true; });
        recheck.start(recheckMs);
    }
    while (!held) {
        if (deadline.hasExpired())
            return false;
        if (!net.isActive() && !deadline.isForever())
            net.start(int(std::min<qint64>(deadline.remainingTime(), INT_MAX - 1)) + 1);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (due) {
            held = done();
            due = recheckMs <= 0;
        }
    }
    return true;
}

// Waits for state that no event of this process announces, asking done() again every
// ExternalRecheckMs: a server-side lock wait, another process's file.
inline bool waitForExternal(const std::function<bool()> &done, int safetyNetMs = SafetyNetMs)
{
    return waitUntil(done, safetyNetMs, ExternalRecheckMs);
}

// Waits for the next emission of signal by sender (one emitted before the call does not count).
template <typename Sender, typename Signal>
inline bool waitForSignal(const Sender *sender, Signal signal, int safetyNetMs = SafetyNetMs)
{
    QSignalSpy spy(sender, signal);
    return spy.wait(safetyNetMs);
}

// Waits until a spy has recorded at least count emissions in all.
inline bool waitForCount(QSignalSpy &spy, qsizetype count, int safetyNetMs = SafetyNetMs)
{
    return waitUntil([&] { return spy.size() >= count; }, safetyNetMs);
}

// Delivers everything posted to the event loop before this call (queued calls, queued
// signals, deferred deletes), by posting a marker behind it and waiting for the marker.
// Use it to assert that something did not happen in reply to events already queued,
// instead of waiting some milliseconds and hoping they were enough.
inline void drainPosted()
{
    bool ran = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&ran] { ran = true; }, Qt::QueuedConnection);
    (void)waitUntil([&ran] { return ran; });
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Waits until a started process has ended, serving events meanwhile (a process that talks
// to this one, through a socket or the keyring, would dead-lock a blocking wait).
inline bool waitForFinished(QProcess &process, int safetyNetMs = SafetyNetMs)
{
    bool ended = process.state() == QProcess::NotRunning;
    const QMetaObject::Connection done =
        QObject::connect(&process, &QProcess::finished, [&ended] { ended = true; });
    const QMetaObject::Connection failed = QObject::connect(
        &process, &QProcess::errorOccurred, [&ended, &process] { ended = process.state() == QProcess::NotRunning; });
    const bool ok = waitUntil([&ended] { return ended; }, safetyNetMs);
    QObject::disconnect(done);
    QObject::disconnect(failed);
    return ok;
}

// Waits until a connection (a pg::Connection or a Session) is in state wanted. One that
// fails meanwhile ends the wait at once: false, with its reason in *why. Only a failure
// during the wait counts, so an object that still shows an earlier one may be starting again.
template <typename Connected>
inline bool waitForState(const Connected &object, typename Connected::State wanted, QString *why = nullptr,
                         int safetyNetMs = SafetyNetMs)
{
    bool failed = false;
    const QMetaObject::Connection watch =
        QObject::connect(&object, &Connected::stateChanged, [&failed](typename Connected::State state) {
            failed = failed || state == Connected::Failed;
        });
    (void)waitUntil([&] { return failed || object.state() == wanted; }, safetyNetMs);
    QObject::disconnect(watch);
    if (object.state() == wanted)
        return true;
    if (why)
        *why = failed ? QStringLiteral("failed: ") + object.lastError() : QStringLiteral("still not there");
    return false;
}

#ifdef QT_GUI_LIB
// QTest's window waits (exposed, active) sleep-poll too.
inline bool waitForExposed(QWindow *window, int safetyNetMs = SafetyNetMs)
{
    return waitUntil([window] { return window->isExposed(); }, safetyNetMs);
}

inline bool waitForActive(QWindow *window, int safetyNetMs = SafetyNetMs)
{
    return waitUntil([window] { return window->isActive(); }, safetyNetMs);
}
#endif

#ifdef QT_WIDGETS_LIB
inline bool waitForExposed(QWidget *widget, int safetyNetMs = SafetyNetMs)
{
    return waitUntil(
        [widget] {
            const QWindow *window = widget->window()->windowHandle();
            return window && window->isExposed();
        },
        safetyNetMs);
}

inline bool waitForActive(QWidget *widget, int safetyNetMs = SafetyNetMs)
{
    return waitUntil(
        [widget] {
            const QWindow *window = widget->window()->windowHandle();
            return window && window->isActive() && QApplication::activeWindow() == widget->window();
        },
        safetyNetMs);
}

// Expands parent in the view and waits for its child row with that label, which the model
// loads from the server; invalid when it never came.
inline QModelIndex expandTo(QTreeView &view, const QModelIndex &parent, const QString &label)
{
    view.expand(parent);
    QModelIndex found;
    (void)waitUntil([&] {
        for (int row = 0; row < view.model()->rowCount(parent); ++row) {
            const QModelIndex at = view.model()->index(row, 0, parent);
            if (at.data().toString() == label) {
                found = at;
                return true;
            }
        }
        return false;
    });
    return found;
}
#endif

} // namespace tellmora::test

// QTest's try-macros for VERIFY and COMPARE without the sleeping: wait until the condition holds, then
// check it, so a failure prints the values as QVERIFY and QCOMPARE do.
#define WAIT_VERIFY(expr)                                                                          \
    do {                                                                                           \
        (void)::tellmora::test::waitUntil([&]() -> bool { return static_cast<bool>(expr); });      \
        QVERIFY2(static_cast<bool>(expr), "waited for: " #expr);                                   \
    } while (false)

#define WAIT_VERIFY2(expr, message)                                                                 \
    do {                                                                                           \
        (void)::tellmora::test::waitUntil([&]() -> bool { return static_cast<bool>(expr); });      \
        QVERIFY2(static_cast<bool>(expr), message);                                                \
    } while (false)

#define WAIT_COMPARE(actual, expected)                                                             \
    do {                                                                                           \
        (void)::tellmora::test::waitUntil([&]() -> bool { return (actual) == (expected); });       \
        QCOMPARE(actual, expected);                                                                \
    } while (false)

// Waits until a connection (a pg::Connection or a Session) is in state wanted; one that fails
// meanwhile ends the test at once with its reason.
#define WAIT_STATE(object, wanted)                                                                 \
    do {                                                                                           \
        QString why_;                                                                              \
        QVERIFY2(::tellmora::test::waitForState((object), (wanted), &why_), qPrintable(why_));     \
    } while (false)

// The same for state that no event of this process announces (see waitForExternal).
// State outside this process may change between two looks: these check what the wait saw
// last, never look again.
#define WAIT_EXTERNAL_VERIFY(expr)                                                                 \
    do {                                                                                           \
        QVERIFY2(::tellmora::test::waitForExternal([&]() -> bool { return static_cast<bool>(expr); }), \
                 "waited for: " #expr);                                                            \
    } while (false)

#define WAIT_EXTERNAL_COMPARE(actual, expected)                                                    \
    do {                                                                                           \
        std::optional<std::decay_t<decltype(actual)>> seen_;                                       \
        (void)::tellmora::test::waitForExternal([&]() -> bool {                                    \
            seen_ = (actual);                                                                      \
            return *seen_ == (expected);                                                           \
        });                                                                                        \
        QCOMPARE(*seen_, expected);                                                                \
    } while (false)
