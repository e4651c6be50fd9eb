#include "app/MainWindow.h"
#include "pg/SshTunnel.h"

#include <QApplication>
#include <QIcon>

#include <optional>

int main(int argc, char *argv[])
{
    // Started by ssh as its askpass program: answer before any application object exists.
    if (const std::optional<int> status = tellmora::pg::SshTunnel::handleAskpass(argc, argv))
        return *status;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tellmora"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tellmora"));
    QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    const QString domain = QStringLiteral("tellmora.org");
    QApplication::setOrganizationName(domain);
    QApplication::setOrganizationDomain(domain);
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tellmora.tellmora"));

    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512})
        icon.addFile(QStringLiteral(":/icons/tellmora-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);

    int status = 0;
    {
        tellmora::MainWindow window;
        window.show();
        status = QApplication::exec();
    }
    // The window and its pages are gone; a rolled-back statement must not commit because we did.
    tellmora::MainWindow::finishCancelledStatements();
    return status;
}
