// Shows an editor page with a script that has run (its result grid, an error
// mark and the Messages log) and saves it in the light and the dark palette
// as editor-page-*.png in the folder given as the only argument. Needs the
// test server (TELLMORA_PG_ENV).

#include "EditorPageFixture.h"
#include "../support/Screenshot.h"

#include "results/ResultPanel.h"

#include <QDir>
#include <QMessageBox>
#include <QPalette>
#include <QSplitter>
#include <QStyle>

#include <cstdio>

using namespace tellmora;

namespace {

// Grid rows alternate in a shade of their own; disabled text and buttons grey out.
QPalette darkPalette()
{
    QPalette p = test::darkPalette();
    p.setColor(QPalette::AlternateBase, QColor(38, 38, 40));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(130, 130, 130));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(130, 130, 130));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(110, 110, 110));
    return p;
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir root;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path()));
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: editorpage_screenshot FOLDER\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QPalette light = QApplication::style()->standardPalette();
    test::EditorPageFixture f(QStringLiteral("screenshot"));
    f.exec("CREATE TABLE film (id int PRIMARY KEY, title text NOT NULL, released date, rating numeric(3,1));"
           "INSERT INTO film SELECT g, 'Film number ' || g, date '1990-01-01' + g * 37, (g % 90) / 10.0 "
           "FROM generate_series(1, 240) g;");
    Session *session = f.connect();
    int failures = 0;
    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette() : light);
        auto page = f.page(session);
        page->resize(1100, 760);
        page->show();
        if (!tellmora::test::waitForExposed(page.get()))
            return 1;
        const QString script = QStringLiteral("\\set minimum 7.5\n"
                                              "BEGIN;\n"
                                              "UPDATE film SET rating = rating + 0.1 WHERE id = 3;\n"
                                              "SELECT id, title, released, rating\n"
                                              "FROM film\n"
                                              "WHERE rating >= :minimum\n"
                                              "ORDER BY rating DESC, id;\n");
        test::runScript(*page, script);
        page->editor()->append(QStringLiteral("SELECT titel FROM film;\n"));
        page->editor()->setCursorPosition(qint64(0));
        page->resultPanel()->showResults();
        const QString name = dark ? QStringLiteral("dark") : QStringLiteral("light");
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-results-%1.png").arg(name))))
            ++failures;
        // A failing statement shows its mark and the red log line.
        page->editor()->setSelection(7, 0, 8, 0);
        page->run();
        test::waitIdle(*page);
        page->editor()->setCursorPosition(qint64(0));
        page->resultPanel()->showMessages();
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-messages-%1.png").arg(name))))
            ++failures;
        page->rollback();
        test::waitIdle(*page);
        page->editor()->setText(QStringLiteral("SELECT * FROM film WHERE rating > 5 ORDER BY released"));
        page->explain(true);
        test::waitIdle(*page);
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-plan-%1.png").arg(name))))
            ++failures;
        page->prompts.box = [](QMessageBox &box) { return box.button(QMessageBox::Cancel); };
        page->editor()->setModified(false);
    }
    return failures == 0 ? 0 : 1;
}
