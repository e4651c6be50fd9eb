// Shows the SQL editor with a script, semantic marks and the completion popup
// open, and saves the screen around them as completion-light.png and
// completion-dark.png in the folder given as the only argument.

#include "LanguageFixture.h"

#include "editor/CompletionPopup.h"
#include "editor/LanguageServices.h"
#include "editor/SqlEditor.h"

#include "../support/Screenshot.h"

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include <cstdio>

namespace {

// The last statement ends in "o." followed by a newline. shoot finds it with lastIndexOf to put
// the caret where member completion applies.
const char *const script = R"(-- Open orders with their customer
SELECT o.id, o.total, c.name
  FROM orders o
  JOIN nosuch_customers c ON c.id = o.id
 WHERE o.total > 100;

CREATE FUNCTION score(x int) RETURNS int AS $$
# doubles the value
return x * 2
$$ LANGUAGE plpython3u;

SELECT o.
  FROM orders o;
)";

// Waits for one semantic pass and then one completion job, counting each worker's finished signal.
// Then it grabs the screen rectangle holding both the editor and the popup. Returns false if the
// popup did not open or the picture could not be saved.
bool shoot(tellmora::SqlEditor &editor, const QString &path)
{
    tellmora::LanguageServices &services = *editor.languageServices();
    // The spy exists before refreshSemantics runs, so a job that finishes at once is still
    // counted.
    QSignalSpy analysed(&services.semanticWatcher, &QFutureWatcherBase::finished);
    editor.refreshSemantics();
    (void)tellmora::test::waitForCount(analysed, 1);
    const QByteArray text = editor.utf8Text();
    // If "o.\n" starts at byte k, the caret goes to k + 2: just after the dot, before the newline.
    editor.setCursorPosition(qint64(text.lastIndexOf("o.\n") + 2));
    QSignalSpy finished(&services.completionWatcher, &QFutureWatcherBase::finished);
    // Control+Space asks for a list at once instead of waiting for typing.
    QTest::keyClick(&editor, Qt::Key_Space, Qt::ControlModifier);
    (void)tellmora::test::waitForCount(finished, 1);
    if (!services.popup->isVisible()) {
        std::fprintf(stderr, "the popup did not open\n");
        return false;
    }
    // Both windows painted; the X server answers the grab after drawing what came before it.
    tellmora::test::settle(editor);
    tellmora::test::settle(*services.popup);
    // The union covers the popup even where it hangs outside the editor. adjusted then widens the
    // rectangle by 4 pixels on every side.
    const QRect area = editor.frameGeometry().united(services.popup->frameGeometry()).adjusted(-4, -4, 4, 4);
    // Window id 0 grabs from the whole screen at these coordinates, so both top-level windows land
    // in one picture.
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    // Hiding the popup means the dark run starts with it closed, as the light run did.
    services.popup->hide();
    return tellmora::test::savePicture(shot, path);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // A wrong argument count returns 2, while any later failure returns 1.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QApplication::setPalette(tellmora::test::useFusion());

    const auto snapshot = std::make_shared<const tellmora::catalog::Snapshot>(tellmora::test::languageSnapshot());
    tellmora::SqlEditor editor;
    // Every request gets the same snapshot, so both shots analyse against one catalog.
    editor.snapshotProvider = [snapshot] { return snapshot; };
    editor.setText(QString::fromUtf8(script));
    editor.resize(760, 330);
    editor.move(40, 40);
    editor.show();
    if (!tellmora::test::waitForExposed(&editor))
        return 1;
    editor.setFocus();

    if (!shoot(editor, out.filePath(QStringLiteral("completion-light.png"))))
        return 1;
    QPalette dark = tellmora::test::darkPalette();
    // Only the dark palette gets this link colour; the light shot keeps the palette useFusion
    // returned.
    dark.setColor(QPalette::Link, QColor(110, 170, 255));
    QApplication::setPalette(dark);
    // Returns 0 only when both pictures were saved.
    return shoot(editor, out.filePath(QStringLiteral("completion-dark.png"))) ? 0 : 1;
}
