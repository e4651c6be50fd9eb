#pragma once

#include <QApplication>
#include <QMenu>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

// Points settings, application data and home at a private folder before the
// application object exists, so tests never read or write a user's files.
inline void isolateUserFolders(const QString &root)
{
    // The shared MIME database stays visible: without one, Qt's file system model
    // shows only part of a large folder, or none of it.
    QString mimeDatabase;
    QString systemDataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (systemDataDirs.isEmpty())
        systemDataDirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString &dataDir : systemDataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (QFileInfo::exists(dataDir + QStringLiteral("/mime/mime.cache"))) {
            mimeDatabase = dataDir + QStringLiteral("/mime");
            break;
        }
    }
    qputenv("HOME", QFile::encodeName(root + QStringLiteral("/home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/data")));
    qputenv("XDG_DATA_DIRS", QFile::encodeName(root + QStringLiteral("/shared-data")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root + QStringLiteral("/runtime")));
    for (const char *dir : {"/home", "/config", "/data", "/shared-data", "/runtime"})
        QDir().mkpath(root + QLatin1String(dir));
    if (!mimeDatabase.isEmpty())
        QFile::link(mimeDatabase, root + QStringLiteral("/shared-data/mime"));
    QFile::setPermissions(root + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                 | QFileDevice::ExeOwner);
}

// Runs open() (which shows a popup menu modally) and returns the texts of the
// menu that came up, empty when none did; triggers the entry named trigger.
template<typename Open>
QStringList popupTexts(Open open, const QString &trigger = {})
{
    QStringList texts;
    QObject context; // the probe dies with this call, whether or not a menu came up
    QTimer::singleShot(0, &context, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *action : menu->actions()) {
            texts.append(action->text());
            if (action->text() == trigger)
                action->trigger();
        }
        menu->close();
    });
    open();
    return texts;
}

// A main() that isolates the user folders and names the application as the program does.
#define TELLMORA_APP_TEST_MAIN(TestClass)                                                                  \
    int main(int argc, char *argv[])                                                                       \
    {                                                                                                      \
        QTemporaryDir root;                                                                                \
        isolateUserFolders(root.path());                                                                   \
        QApplication app(argc, argv);                                                                      \
        QApplication::setApplicationName(QStringLiteral("tellmora"));                                     \
        QApplication::setApplicationDisplayName(QStringLiteral("Tellmora"));                              \
        QApplication::setOrganizationName(QStringLiteral("tellmora.org"));                                \
        QApplication::setOrganizationDomain(QStringLiteral("tellmora.org"));                              \
        TestClass test;                                                                                    \
        return QTest::qExec(&test, argc, argv);                                                            \
    }
