#pragma once

#include <QtTest>

#include "pg/SshTunnel.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

namespace tellmora::test {

// The askpass mode of a test program. With TELLMORA_TEST_ASKPASS_LOG set it also
// appends one line per prompt to that file: the exit status, ssh's prompt and
// the answer, tab-separated, so that a test can see which prompt was given what.
// The file is the test's own; a test compares its content, never prints it.
inline std::optional<int> recordedAskpass(int argc, char *argv[])
{
    const char *log = std::getenv("TELLMORA_TEST_ASKPASS_LOG");
    if (log == nullptr || std::getenv("TELLMORA_ASKPASS") == nullptr)
        return ::tellmora::pg::SshTunnel::handleAskpass(argc, argv);
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return 1;
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    ::close(pipeEnds[1]);
    const std::optional<int> status = ::tellmora::pg::SshTunnel::handleAskpass(argc, argv);
    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, std::size_t(n));
    ::close(pipeEnds[0]);
    if (std::FILE *file = std::fopen(log, "a")) {
        const std::string shown = !answer.empty() && answer.back() == '\n' ? answer.substr(0, answer.size() - 1)
                                                                           : answer;
        std::fprintf(file, "%d\t%s\t%s\n", status.value_or(-1), argc > 1 ? argv[1] : "", shown.c_str());
        std::fclose(file);
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    return status;
}

} // namespace tellmora::test

// Test programs that start an SSH tunnel are also its askpass program (ssh runs
// the executable's own path), so they answer an askpass request before anything
// else, exactly like the application's entry point. Link tellmora_pg.
#define TELLMORA_TEST_MAIN_WITH_ASKPASS_IMPL(TestObject, ...)                               \
    int main(int argc, char *argv[])                                                         \
    {                                                                                        \
        if (const auto askpassStatus = ::tellmora::test::recordedAskpass(argc, argv))        \
            return *askpassStatus;                                                           \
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
