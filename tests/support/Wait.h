#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>

// Waits that wake on the event that ends them.
//
// QTest::qWait, qWaitFor and the QTRY_ macros sleep 10 ms between passes of the event loop.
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

// Runs the event loop until done() holds; false only when the safety net ran out first.
// done() is looked at after every event, so it must be cheap. recheckMs is only for state
// that no event of this process announces (a server's pg_stat_activity, a file another
// process writes): the loop then also wakes on a timer of that period, and keeps serving
// every other event in between.
inline bool waitUntil(const std::function<bool()> &done, int safetyNetMs = SafetyNetMs,
                      int recheckMs = 0)
{
    if (done())
        return true;
    const QDeadlineTimer deadline(safetyNetMs);
    QTimer net; // wakes a dispatcher that has nothing else to do when the net runs out
    net.setSingleShot(true);
    net.start(safetyNetMs);
    QTimer recheck;
    if (recheckMs > 0)
        recheck.start(recheckMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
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

} // namespace tellmora::test

// QTRY_VERIFY and QTRY_COMPARE without the sleeping: wait until the condition holds, then
// check it, so a failure prints the values as QVERIFY and QCOMPARE do.
#define WAIT_VERIFY(expr)                                                                          \
    do {                                                                                           \
        (void)::tellmora::test::waitUntil([&]() -> bool { return static_cast<bool>(expr); });      \
        QVERIFY2(static_cast<bool>(expr), "waited for: " #expr);                                   \
    } while (false)

#define WAIT_COMPARE(actual, expected)                                                             \
    do {                                                                                           \
        (void)::tellmora::test::waitUntil([&]() -> bool { return (actual) == (expected); });       \
        QCOMPARE(actual, expected);                                                                \
    } while (false)
