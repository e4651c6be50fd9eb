#pragma once

#include <QtTest>

#include "pg/SshTunnel.h"

// Test programs that start an SSH tunnel are also its askpass program (ssh runs
// the executable's own path), so they answer an askpass request before anything
// else, exactly like the application's entry point. Link tellmora_pg.
#define TELLMORA_TEST_MAIN_WITH_ASKPASS_IMPL(TestObject, ...)                               \
    int main(int argc, char *argv[])                                                         \
    {                                                                                        \
        if (::tellmora::pg::SshTunnel::handleAskpass())                                      \
            return 0;                                                                        \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                   \
        __VA_ARGS__                                                                          \
        TestObject tc;                                                                       \
        QTEST_SET_MAIN_SOURCE_PATH                                                           \
        return QTest::qExec(&tc, argc, argv);                                                \
    }

// As QTEST_MAIN: the application class follows the Qt modules the test uses.
#define TELLMORA_TEST_MAIN_WITH_ASKPASS(TestObject)                                          \
    TELLMORA_TEST_MAIN_WITH_ASKPASS_IMPL(TestObject, QTEST_MAIN_SETUP())

// As QTEST_GUILESS_MAIN: always a QCoreApplication.
#define TELLMORA_TEST_GUILESS_MAIN_WITH_ASKPASS(TestObject)                                  \
    TELLMORA_TEST_MAIN_WITH_ASKPASS_IMPL(TestObject, QTEST_QAPP_SETUP(QCoreApplication))
