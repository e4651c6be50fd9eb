// Shows the main window and the manual and saves them, in the light and the
// dark palette, as PNG files in the folder given as the first argument. The
// second argument is a folder of scripts for the Files tab. Run by
// scripts/screenshot-app under Xvfb with private settings folders.

#include "app/FileBrowser.h"
#include "app/HelpWindow.h"
#include "app/MainWindow.h"
#if TELLMORA_WITH_BROWSER
#include "browser/ConnectionBrowser.h"
#include "config/ProfileStore.h"
#endif

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QSettings>
#include <QTreeView>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTest>

#include <cstdio>

namespace {

QPalette darkPalette()
{
    QPalette p;
    const QColor window(45, 45, 48), base(30, 30, 30), text(220, 220, 220), highlight(38, 79, 120);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(110, 170, 240));
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    return p;
}

bool save(QWidget &widget, const QString &path)
{
    QTest::qWait(500); // the file system model and the help engine fill in on threads of their own
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tellmora"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tellmora"));
    QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    QApplication::setOrganizationName(QStringLiteral("tellmora.org"));
    QApplication::setOrganizationDomain(QStringLiteral("tellmora.org"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (argc < 3) {
        std::fprintf(stderr, "usage: app_screenshot OUTDIR SCRIPTS\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString scripts = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(out);
    const QPalette light = QApplication::style()->standardPalette();
    bool ok = true;
    for (const auto &[name, palette] : {std::pair{QStringLiteral("light"), light}, {QStringLiteral("dark"), darkPalette()}}) {
        QApplication::setPalette(palette);
        {
            tellmora::MainWindow window;
            window.resize(1280, 800);
            window.show();
            window.files()->setPath(scripts);
            window.leftTabWidget()->setCurrentIndex(1);
            ok &= save(window, out + QStringLiteral("/main-files-%1.png").arg(name));
            window.leftTabWidget()->setCurrentIndex(0);
#if TELLMORA_WITH_BROWSER
            // The demo profile of the private settings, connected and expanded.
            QSettings settings;
            const std::vector<tellmora::config::ConnectionProfile> profiles =
                tellmora::config::ProfileStore(settings).load();
            if (!profiles.empty()) {
                window.connections()->connectProfile(profiles.front().id);
                if (!QTest::qWaitFor([&] { return !window.connections()->connectedSessions().empty(); }, 10000))
                    std::fprintf(stderr, "the demo profile did not connect\n");
                if (auto *tree = window.connections()->findChild<QTreeView *>()) {
                    QTest::qWait(500);
                    tree->expandToDepth(1);
                }
            }
#endif
            ok &= save(window, out + QStringLiteral("/main-%1.png").arg(name));
#if TELLMORA_WITH_BROWSER && TELLMORA_WITH_RESULT_PAGE
            if (!window.connections()->connectedSessions().empty()) {
                window.showResult(window.connections()->connectedSessions().front(), QStringLiteral("Order totals"),
                                  "SELECT * FROM shop.order_totals ORDER BY total DESC");
                QTest::qWait(1000);
                ok &= save(window, out + QStringLiteral("/result-page-%1.png").arg(name));
            }
#endif
        }
        if (tellmora::HelpWindow::show(QStringLiteral("editor"))) {
            tellmora::HelpWindow *help = tellmora::HelpWindow::current();
            ok &= save(*help, out + QStringLiteral("/manual-%1.png").arg(name));
            delete help;
        } else {
            std::fprintf(stderr, "no manual found: run after building tellmora.qch\n");
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
