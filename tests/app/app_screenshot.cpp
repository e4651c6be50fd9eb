// Shows the main window and the manual and saves them, in the light and the
// dark palette, as PNG files in the folder given as the first argument. The
// second argument is a folder of scripts for the Files tab. Run by
// scripts/screenshot-app under Xvfb with private settings folders.

#include "app/FileBrowser.h"
#include "app/HelpWindow.h"
#include "app/MainWindow.h"
#include "browser/ConnectionBrowser.h"
#include "config/ProfileStore.h"
#include "pg/QueryRunner.h"
#include "session/Session.h"
#include "editor/SqlEditor.h"
#include "results/EditorPage.h"
#include "results/ResultPage.h"
#include "app/PageTabWidget.h"
#include "objects/ErdView.h"
#include "objects/ObjectPage.h"
#include "../support/Screenshot.h"

#include <QAbstractItemView>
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
#include <functional>

namespace {

// Links of the manual, tooltips and placeholders show in the main window and the help.
QPalette darkPalette()
{
    // Builds on the shared dark palette and adds the link, tooltip and placeholder colours;
    // tooltips take the same grey background and light text as the locals here.
    QPalette p = tellmora::test::darkPalette();
    const QColor window(45, 45, 48), text(220, 220, 220);
    p.setColor(QPalette::Link, QColor(110, 170, 240));
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    return p;
}

// Returns false when the capture could not be saved, and main folds that into its exit code.
bool save(QWidget &widget, const QString &path)
{
    // The file system model and the help engine fill in on threads of their own.
    return tellmora::test::saveWidget(widget, path);
}

// Waits until no expanded row of the tree still shows "Loading…" for its children.
void waitLoaded(QTreeView &tree)
{
    // Held in a std::function so the lambda can call itself. It returns true as soon as any shown
    // branch still holds the placeholder row. Collapsed branches are not searched. The result of
    // waitUntil is ignored, so a tree that never finishes is saved as it stands.
    const std::function<bool(const QModelIndex &)> loading = [&](const QModelIndex &parent) {
        if (parent.isValid() && !tree.isExpanded(parent))
            return false;
        const QAbstractItemModel *model = tree.model();
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex child = model->index(row, 0, parent);
            // Only an exact match counts, including the single ellipsis character.
            if (child.data().toString() == QStringLiteral("Loading…") || loading(child))
                return true;
        }
        return false;
    };
    (void)tellmora::test::waitUntil([&] { return !loading(QModelIndex()); });
}

} // namespace

int main(int argc, char **argv)
{
    // The names below decide where the default QSettings reads, so the demo profile comes from the
    // settings folders the run was given.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tellmora"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tellmora"));
    QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
    QApplication::setOrganizationName(QStringLiteral("tellmora.org"));
    QApplication::setOrganizationDomain(QStringLiteral("tellmora.org"));
    // The light palette is kept so each round of the loop can set it explicitly, after the dark
    // round as well.
    const QPalette light = tellmora::test::useFusion();
    // Exit code 2 marks a usage error, apart from 1 for a failed capture.
    if (argc < 3) {
        std::fprintf(stderr, "usage: app_screenshot OUTDIR SCRIPTS\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString scripts = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(out);
    // Stays true only if every capture and the manual succeed; failures are printed, but the run
    // goes on so the other shots are still made.
    bool ok = true;
    // Two rounds, light then dark, each with a fresh main window built under the palette just set.
    for (const auto &[name, palette] : {std::pair{QStringLiteral("light"), light}, {QStringLiteral("dark"), darkPalette()}}) {
        QApplication::setPalette(palette);
        {
            tellmora::MainWindow window;
            window.resize(1280, 800);
            window.show();
            // The scripts folder is set before the second left tab is shown, so the Files shot
            // shows that folder.
            window.files()->setPath(scripts);
            window.leftTabWidget()->setCurrentIndex(1);
            ok &= save(window, out + QStringLiteral("/main-files-%1.png").arg(name));
            window.leftTabWidget()->setCurrentIndex(0);
            // The demo profile of the private settings, connected and expanded.
            QSettings settings;
            const std::vector<tellmora::config::ConnectionProfile> profiles =
                tellmora::config::ProfileStore(settings).load();
            // With no stored profile, only the unconnected window is saved; every later shot needs
            // a session and is skipped.
            if (!profiles.empty()) {
                // Connecting does not finish at once, so the wait polls for a session. A failed
                // connection is reported, but the window is still saved.
                window.connections()->connectProfile(profiles.front().id);
                if (!tellmora::test::waitUntil([&] { return !window.connections()->connectedSessions().empty(); }))
                    std::fprintf(stderr, "the demo profile did not connect\n");
                if (auto *tree = window.connections()->findChild<QTreeView *>()) {
                    // Expanded level by level, with a wait after each, because second-level rows
                    // appear only once the first level has loaded.
                    tree->expandToDepth(0);
                    waitLoaded(*tree);
                    tree->expandToDepth(1);
                    waitLoaded(*tree);
                }
            }
            ok &= save(window, out + QStringLiteral("/main-%1.png").arg(name));
            if (!window.connections()->connectedSessions().empty()) {
                tellmora::EditorPage *editor = window.newEditor(window.connections()->connectedSessions().front(), QString());
                editor->editor()->setText(QStringLiteral(
                    "-- Revenue per customer\nSELECT c.name, c.city, shop.customer_revenue(c.id) AS revenue\n"
                    "  FROM shop.customers c\n ORDER BY revenue DESC;\n"));
                // Lets the new editor lay out before the cursor is placed and the query runs.
                tellmora::test::settle(window);
                // The first line is 24 characters with its newline, so offset 30 is six characters
                // into the SELECT line, inside the query.
                editor->editor()->setCursorPosition(qint64(30));
                editor->run();
                (void)tellmora::test::waitUntil([&] { return !editor->isRunning(); });
                ok &= save(window, out + QStringLiteral("/editor-%1.png").arg(name));
            }
            if (!window.connections()->connectedSessions().empty()) {
                // A result page as a user opens one: an entry under System Info, activated in the tree.
                if (auto *tree = window.connections()->findChild<QTreeView *>()) {
                    // Searches from the first top-level row through all levels for the first row
                    // whose text is exactly Database Sizes; emitting activated opens it as a click
                    // would.
                    const QModelIndexList found = tree->model()->match(
                        tree->model()->index(0, 0), Qt::DisplayRole, QStringLiteral("Database Sizes"), 1,
                        Qt::MatchExactly | Qt::MatchRecursive);
                    if (found.isEmpty())
                        std::fprintf(stderr, "no Database Sizes entry in the tree\n");
                    else
                        emit tree->activated(found.front());
                }
                (void)tellmora::test::waitUntil([&] {
                    // The page counts as ready once its item view has at least one row, so the
                    // shot shows data rather than an empty grid.
                    const auto *page = window.mainTabWidget()->currentPage();
                    const auto *view = page ? page->findChild<QAbstractItemView *>() : nullptr;
                    return view && view->model() && view->model()->rowCount() > 0;
                });
                ok &= save(window, out + QStringLiteral("/result-page-%1.png").arg(name));
            }
            if (!window.connections()->connectedSessions().empty()) {
                tellmora::Session *session = window.connections()->connectedSessions().front();
                // Stays 0 if the query fails or returns no row; showObject is then still called
                // with 0.
                unsigned oid = 0;
                if (tellmora::pg::QueryRunner *runner = session->runner(QString())) {
                    // The callback runs later, from the event loop, and takes the first cell of
                    // the last result; waitUntil spins the loop until it has written a non-zero
                    // oid.
                    runner->run("SELECT 'shop.orders'::regclass::oid", &window, [&oid](const tellmora::pg::QueryOutcome &outcome) {
                        if (outcome.error.isEmpty() && !outcome.results.empty() && outcome.results.back().rowCount() > 0)
                            oid = outcome.results.back().value(0, 0).toUInt();
                    });
                    if (!tellmora::test::waitUntil([&] { return oid != 0; }))
                        std::fprintf(stderr, "no oid for shop.orders\n");
                }
                window.showObject(session, QString(), tellmora::catalog::ObjectKind::Table, oid, QStringLiteral("orders"));
                // The page takes its name at once; it is shown once its details have come and
                // filled its tabs.
                (void)tellmora::test::waitUntil([&] {
                    const auto *tabs = window.mainTabWidget()->currentPage()->findChild<QTabWidget *>();
                    return tabs && tabs->count() > 0;
                });
                ok &= save(window, out + QStringLiteral("/object-page-%1.png").arg(name));
                if (auto *page = qobject_cast<tellmora::ObjectPage *>(window.mainTabWidget()->currentPage())) {
                    if (auto *tabs = page->findChild<QTabWidget *>()) {
                        // Any tab whose text starts with Diagram matches; if several do, the last
                        // one stays current.
                        for (int i = 0; i < tabs->count(); ++i) {
                            if (tabs->tabText(i).startsWith(QStringLiteral("Diagram")))
                                tabs->setCurrentIndex(i);
                        }
                    }
                    (void)tellmora::test::waitUntil([&] { return !page->erdView()->graph().nodes.empty(); });
                    ok &= save(window, out + QStringLiteral("/object-diagram-%1.png").arg(name));
                }
            }
            if (!window.connections()->connectedSessions().empty()) {
                // The result page once its profile was disconnected: its last rows, no colour, not connected.
                const QUuid id = window.connections()->connectedSessions().front()->profile().id;
                window.connections()->disconnectProfile(id, false);
                // Each result page is brought forward in turn, so the shot shows the last one,
                // after the disconnect.
                for (tellmora::WorkspacePage *page : window.pages()) {
                    if (qobject_cast<tellmora::ResultPage *>(page))
                        window.showPage(page);
                }
                ok &= save(window, out + QStringLiteral("/result-page-disconnected-%1.png").arg(name));
            }
        }
        // Returns false when no manual file is found; the run then fails, since the shots are
        // incomplete.
        if (tellmora::HelpWindow::show(QStringLiteral("editor"))) {
            tellmora::HelpWindow *help = tellmora::HelpWindow::current();
            ok &= save(*help, out + QStringLiteral("/manual-%1.png").arg(name));
            // Deleted so no help window is left open into the next round or at exit.
            delete help;
        } else {
            std::fprintf(stderr, "no manual found: run after building tellmora.qch\n");
            ok = false;
        }
    }
    // 0 only if every shot in both palettes was saved.
    return ok ? 0 : 1;
}
