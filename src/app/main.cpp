#include <QCoreApplication>
#include <QTextStream>

#include "pg/SshTunnel.h"

int main(int argc, char *argv[])
{
    // Started by ssh as its askpass program: answer before any application object exists.
    if (tellmora::pg::SshTunnel::handleAskpass())
        return 0;

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tellmora"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    QTextStream(stdout) << "Tellmora 0.1.0: the window is not built yet.\n";
    return 0;
}
