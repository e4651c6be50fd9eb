#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tellmora"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    QTextStream(stdout) << "Tellmora 0.1.0: the window is not built yet.\n";
    return 0;
}
