// Scripts loaded off the GUI thread: the editor and the page must end up exactly
// as when the text is set at once, and nothing done meanwhile may be lost.

#include "EditorPageFixture.h"
#include "FileBytes.h"
#include "Wait.h"

#include "editor/SqlEditor.h"
#include "editor/SqlLexer.h"
#include "results/EditorPage.h"
#include "results/ResultPanel.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <functional>
#include <memory>
#include <new>

using namespace tellmora;
using Sci = QsciScintillaBase;
using test::messagesOf;
using test::readAll;
using test::writeFile;

namespace {

// Everything Scintilla keeps with a document that the editor sets or reads.
QStringList documentState(SqlEditor &editor)
{
    QStringList state;
    for (const unsigned message :
         {Sci::SCI_GETCODEPAGE, Sci::SCI_GETEOLMODE, Sci::SCI_GETTABWIDTH, Sci::SCI_GETINDENT, Sci::SCI_GETUSETABS,
          Sci::SCI_GETTABINDENTS, Sci::SCI_GETBACKSPACEUNINDENTS, Sci::SCI_GETLEXER, Sci::SCI_GETLINEENDTYPESALLOWED,
          Sci::SCI_GETREADONLY, Sci::SCI_GETUNDOCOLLECTION, Sci::SCI_CANUNDO, Sci::SCI_GETMODIFY,
          Sci::SCI_GETCURRENTPOS, Sci::SCI_GETLINECOUNT, Sci::SCI_GETLENGTH})
        state << QString::number(editor.SendScintilla(message));
    for (const unsigned message : {Sci::SCI_GETWORDCHARS, Sci::SCI_GETWHITESPACECHARS, Sci::SCI_GETPUNCTUATIONCHARS}) {
        QByteArray characters(257, '\0');
        characters.truncate(editor.SendScintilla(message, 0UL, characters.data()));
        state << QString::fromLatin1(characters.toHex());
    }
    // Styles, fold levels and lexer states of the whole text.
    editor.SendScintilla(Sci::SCI_COLOURISE, 0UL, -1L);
    QStringList styles;
    for (long i = 0; i < editor.SendScintilla(Sci::SCI_GETLENGTH); ++i)
        styles << QString::number(editor.SendScintilla(Sci::SCI_GETSTYLEAT, static_cast<unsigned long>(i)));
    state << styles.join(QLatin1Char(' '));
    for (long line = 0; line < editor.SendScintilla(Sci::SCI_GETLINECOUNT); ++line) {
        state << QStringLiteral("%1/%2")
                     .arg(editor.SendScintilla(Sci::SCI_GETFOLDLEVEL, static_cast<unsigned long>(line)))
                     .arg(editor.SendScintilla(Sci::SCI_GETLINESTATE, static_cast<unsigned long>(line)));
    }
    state << QString::number(editor.isModified());
    return state;
}

// The document's bytes as Scintilla holds them.
QByteArray rawText(const SqlEditor &editor)
{
    const long length = editor.SendScintilla(Sci::SCI_GETLENGTH);
    return QByteArray(static_cast<const char *>(editor.SendScintillaPtrResult(Sci::SCI_GETCHARACTERPOINTER)), length);
}

// Loads text into editor and waits until it is shown; answers shown's ok.
bool loadAndWait(SqlEditor &editor, const QByteArray &text)
{
    int calls = 0;
    bool shownOk = false;
    editor.loadText([text] { return text; },
                    [&](bool ok) {
                        ++calls;
                        shownOk = ok;
                    });
    if (!tellmora::test::waitUntil([&] { return calls > 0; }))
        return false;
    return calls == 1 && shownOk && !editor.isLoading();
}

// Runs a load whose bytes are held back until the test lets them go.
struct HeldLoad
{
    std::shared_ptr<QSemaphore> gate = std::make_shared<QSemaphore>();
    int shown = 0;

    void start(SqlEditor &editor, const QByteArray &text)
    {
        editor.loadText(
            [gate = gate, text] {
                gate->acquire();
                return text;
            },
            [this](bool) { ++shown; });
    }
    void release() { gate->release(); }
    // A test that fails early still lets its worker go.
    ~HeldLoad() { gate->release(); }
};

const QByteArray script = "-- a script\n"
                          "SELECT 'ä', $$body\n"
                          "  $$ AS x;\n"
                          "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS $f$\n"
                          "  SELECT 1\n"
                          "$f$;\n"
                          "/* open comment\n";

} // namespace

class TestScriptLoading : public QObject
{
    Q_OBJECT

private slots:
    void loadedTextIsLikeSetText();
    void undoNeverUndoesTheLoad();
    void nothingIsTypedWhileLoading();
    void finishLoadingShowsTheTextOnce();
    void droppedLoadsLeaveNothingBehind();
    void largeScriptsOpenLikeSmallOnes_data();
    void largeScriptsOpenLikeSmallOnes();
    void savingWhileLoadingSavesTheText();
    void aFileGoneBeforeItIsReadIsSaid();
    void aTextTooLargeForMemoryIsSaid();
};

void TestScriptLoading::loadedTextIsLikeSetText()
{
    SqlEditor set;
    SqlEditor loaded;
    // Settings of the document that is replaced, as a page might have them.
    for (SqlEditor *editor : {&set, &loaded}) {
        editor->resize(600, 300);
        editor->setEolMode(QsciScintilla::EolWindows);
        editor->setText(QStringLiteral("old text\n"));
    }
    set.setUtf8Text(script);
    QVERIFY(loadAndWait(loaded, script));
    QCOMPARE(loaded.utf8Text(), script);
    QCOMPARE(rawText(loaded), script);
    QCOMPARE(rawText(set), script);
    QCOMPARE(documentState(loaded), documentState(set));
    // UTF-8 throughout: one step over 'ä' is two bytes.
    const qint64 a = script.indexOf("ä");
    QCOMPARE(loaded.SendScintilla(Sci::SCI_POSITIONAFTER, static_cast<unsigned long>(a)), a + 2);
    // Painting works on the new document.
    loaded.show();
    QVERIFY(tellmora::test::waitForExposed(&loaded));
    QVERIFY(!loaded.grab().isNull());

    // The page, the margin and the language services hear of the new text
    // when it is shown, not only when the editor was emptied for it.
    QByteArray many;
    for (int i = 0; i < 20000; ++i)
        many += "SELECT " + QByteArray::number(i) + ";\n";
    set.setUtf8Text(many);
    HeldLoad load;
    load.start(loaded, many);
    QSignalSpy changed(&loaded, &QsciScintilla::textChanged);
    QSignalSpy lines(&loaded, &QsciScintilla::linesChanged);
    load.release();
    QVERIFY(tellmora::test::waitUntil([&] { return load.shown > 0; }));
    QVERIFY(!changed.isEmpty());
    QVERIFY(!lines.isEmpty());
    QCOMPARE(loaded.marginWidth(0), set.marginWidth(0));

    // The text is handed out as it was loaded only while it is unchanged.
    QCOMPARE(loaded.utf8Text(), many);
    loaded.setCursorPosition(qint64(7));
    QTest::keyClicks(&loaded, QStringLiteral("x"));
    QCOMPARE(loaded.utf8Text(), rawText(loaded));
    QCOMPARE(loaded.utf8Text().left(9), QByteArray("SELECT x0"));
    loaded.undo();
    QCOMPARE(loaded.utf8Text(), many);
    // Bytes set with a NUL end there, as the editor's text does.
    set.setUtf8Text(QByteArray("SELECT 1;\0 DROP", 16));
    QCOMPARE(set.utf8Text(), rawText(set));
    QCOMPARE(set.utf8Text(), QByteArray("SELECT 1;"));
}

void TestScriptLoading::undoNeverUndoesTheLoad()
{
    SqlEditor editor;
    QTest::keyClicks(&editor, QStringLiteral("typed before"));
    QVERIFY(editor.isUndoAvailable());
    QVERIFY(loadAndWait(editor, script));
    QVERIFY(!editor.isUndoAvailable());
    QVERIFY(!editor.isModified());
    editor.setCursorPosition(qint64(0));
    QTest::keyClicks(&editor, QStringLiteral("x"));
    QCOMPARE(editor.utf8Text(), "x" + script);
    QVERIFY(editor.isModified());
    editor.undo();
    QCOMPARE(editor.utf8Text(), script);
    QVERIFY(!editor.isModified());
    QVERIFY(!editor.isUndoAvailable());
    editor.undo();
    QCOMPARE(editor.utf8Text(), script);
}

void TestScriptLoading::nothingIsTypedWhileLoading()
{
    SqlEditor editor;
    editor.setText(QStringLiteral("SELECT 1;\n"));
    HeldLoad load;
    load.start(editor, script);
    QVERIFY(editor.isLoading());
    QVERIFY(editor.isReadOnly());
    QCOMPARE(editor.utf8Text(), QByteArray());
    QVERIFY(!editor.isModified());
    QTest::keyClicks(&editor, QStringLiteral("lost"));
    QCOMPARE(editor.utf8Text(), QByteArray());
    load.release();
    QVERIFY(tellmora::test::waitUntil([&] { return load.shown > 0; }));
    QCOMPARE(editor.utf8Text(), script);
    QVERIFY(!editor.isReadOnly());
    QVERIFY(!editor.isModified());
    QTest::keyClicks(&editor, QStringLiteral("kept"));
    QCOMPARE(editor.utf8Text(), "kept" + script);
}

void TestScriptLoading::finishLoadingShowsTheTextOnce()
{
    SqlEditor editor;
    HeldLoad load;
    load.start(editor, script);
    load.release();
    editor.finishLoading();
    QCOMPARE(load.shown, 1);
    QVERIFY(!editor.isLoading());
    QCOMPARE(editor.utf8Text(), script);
    // The watcher's own signal comes later and shows nothing twice.
    QTest::keyClicks(&editor, QStringLiteral("x"));
    tellmora::test::drainPosted();
    QCOMPARE(load.shown, 1);
    QCOMPARE(editor.utf8Text(), "x" + script);
}

void TestScriptLoading::droppedLoadsLeaveNothingBehind()
{
    // A load replaced by a later one: only the later one is shown.
    SqlEditor editor;
    HeldLoad first;
    first.start(editor, "SELECT 'first';\n");
    HeldLoad second;
    second.start(editor, "SELECT 'second';\n");
    QVERIFY(editor.isReadOnly());
    second.release();
    QVERIFY(tellmora::test::waitUntil([&] { return second.shown > 0; }));
    QCOMPARE(editor.utf8Text(), QByteArray("SELECT 'second';\n"));
    QVERIFY(!editor.isReadOnly());
    first.release();

    // A cancelled load: the editor is writable again and never changes.
    HeldLoad cancelled;
    cancelled.start(editor, "SELECT 'cancelled';\n");
    editor.cancelLoading();
    QVERIFY(!editor.isLoading());
    QVERIFY(!editor.isReadOnly());
    editor.setUtf8Text("SELECT 'set';\n");
    cancelled.release();

    // An editor that goes while its text is loading.
    auto gone = std::make_unique<SqlEditor>();
    HeldLoad orphan;
    orphan.start(*gone, script);
    gone.reset();
    orphan.release();

    // Every worker is done: the documents nobody showed were released there
    // (the leak checker sees any that was not), and nothing was shown late.
    QThreadPool::globalInstance()->waitForDone();
    tellmora::test::drainPosted();
    QCOMPARE(first.shown, 0);
    QCOMPARE(cancelled.shown, 0);
    QCOMPARE(orphan.shown, 0);
    QCOMPARE(editor.utf8Text(), QByteArray("SELECT 'set';\n"));
}

void TestScriptLoading::largeScriptsOpenLikeSmallOnes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("UTF-8, LF") << QByteArray("SELECT 'ä';\n-- ok\n");
    QTest::newRow("UTF-8, CR LF") << QByteArray("SELECT 1;\r\nSELECT 'ä';\r\n");
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBFSELECT 1;\n");
    QTest::newRow("Latin-1") << QByteArray("SELECT 'caf\xe9';\r\n");
    QTest::newRow("NUL bytes") << QByteArray("DELETE FROM t\0 WHERE id = 1;\n", 29);
    QTest::newRow("empty") << QByteArray();
}

void TestScriptLoading::largeScriptsOpenLikeSmallOnes()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("script.sql"));
    writeFile(path, bytes);
    const qint64 defaultSize = SqlEditor::backgroundLoadSize;
    const auto restore = qScopeGuard([&] { SqlEditor::backgroundLoadSize = defaultSize; });

    EditorPage atOnce(nullptr, QStringLiteral("Script 1"));
    EditorPage loaded(nullptr, QStringLiteral("Script 2"));
    QString error;
    SqlEditor::backgroundLoadSize = qint64(1) << 40;
    QVERIFY(atOnce.openFile(path, &error));
    QVERIFY(!atOnce.editor()->isLoading());
    SqlEditor::backgroundLoadSize = 0;
    QVERIFY(loaded.openFile(path, &error));
    QVERIFY(loaded.editor()->isLoading());
    // The name is there at once.
    QCOMPARE(loaded.title(), QStringLiteral("script.sql"));
    QCOMPARE(loaded.filePath(), QFileInfo(path).absoluteFilePath());
    QVERIFY(!loaded.isBlank());
    QVERIFY(tellmora::test::waitUntil([&] { return !loaded.editor()->isLoading(); }));

    QCOMPARE(loaded.editor()->utf8Text(), atOnce.editor()->utf8Text());
    QCOMPARE(loaded.editor()->eolMode(), atOnce.editor()->eolMode());
    QCOMPARE(documentState(*loaded.editor()), documentState(*atOnce.editor()));
    QCOMPARE(loaded.isModified(), false);
    QCOMPARE(loaded.title(), atOnce.title());
    QCOMPARE(loaded.toolTip(), atOnce.toolTip());
    const auto withoutTimes = [](QString text) {
        return text.remove(QRegularExpression(QStringLiteral("\\d\\d:\\d\\d:\\d\\d"))).remove(QStringLiteral("Script 1"));
    };
    QCOMPARE(withoutTimes(messagesOf(loaded)), withoutTimes(messagesOf(atOnce)));

    // Saved unchanged, and saved after the same edit: the same bytes.
    const auto saved = [&](EditorPage &page, const QString &name) {
        const QString copy = dir.filePath(name);
        QString saveError;
        if (!page.saveFile(copy, &saveError))
            return QByteArray("failed: ") + saveError.toUtf8();
        return readAll(copy);
    };
    QCOMPARE(saved(loaded, QStringLiteral("loaded.sql")), saved(atOnce, QStringLiteral("once.sql")));
    for (EditorPage *page : {&atOnce, &loaded}) {
        page->prompts.box = [](QMessageBox &box) { return box.button(QMessageBox::Save); };
        page->editor()->append(QStringLiteral("SELECT 2;\n"));
    }
    QCOMPARE(saved(loaded, QStringLiteral("loaded2.sql")), saved(atOnce, QStringLiteral("once2.sql")));
}

void TestScriptLoading::savingWhileLoadingSavesTheText()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.sql"));
    QByteArray bytes;
    for (int i = 0; i < 20000; ++i)
        bytes += "INSERT INTO t VALUES (" + QByteArray::number(i) + ", 'caf\xc3\xa9');\r\n";
    writeFile(path, bytes);
    const qint64 defaultSize = SqlEditor::backgroundLoadSize;
    const auto restore = qScopeGuard([&] { SqlEditor::backgroundLoadSize = defaultSize; });
    SqlEditor::backgroundLoadSize = 0;

    EditorPage page(nullptr, QStringLiteral("Script 1"));
    QString error;
    QVERIFY(page.openFile(path, &error));
    QVERIFY(page.editor()->isLoading());
    // Saving does not write the empty text shown while loading.
    QVERIFY(page.save());
    QCOMPARE(readAll(path), bytes);
    QVERIFY(!page.editor()->isLoading());
    QCOMPARE(page.editor()->utf8Text(), bytes);
    QCOMPARE(page.editor()->eolMode(), QsciScintilla::EolWindows);
    QVERIFY(!page.isModified());

    // Closing while a script loads needs no question and leaves nothing behind.
    auto closing = std::make_unique<EditorPage>(nullptr, QStringLiteral("Script 2"));
    QVERIFY(closing->openFile(path, &error));
    QVERIFY(closing->maybeClose());
    closing.reset();
    QThreadPool::globalInstance()->waitForDone();
}

void TestScriptLoading::aFileGoneBeforeItIsReadIsSaid()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gone.sql"));
    const qint64 defaultSize = SqlEditor::backgroundLoadSize;
    const auto restore = qScopeGuard([&] { SqlEditor::backgroundLoadSize = defaultSize; });
    SqlEditor::backgroundLoadSize = 0;

    // Every worker is kept busy, so the file goes before the load reads it.
    QThreadPool *pool = QThreadPool::globalInstance();
    const int workers = pool->maxThreadCount();
    const auto opened = [&](EditorPage &page) {
        writeFile(path, "SELECT 1;\n");
        auto gate = std::make_shared<QSemaphore>();
        for (int i = 0; i < workers; ++i)
            pool->start([gate] { gate->acquire(); });
        const auto letGo = qScopeGuard([&] { gate->release(workers); });
        QString error;
        if (!page.openFile(path, &error) || page.title() != QStringLiteral("gone.sql"))
            return false;
        return QFile::remove(path);
    };

    // Saving then writes nothing where the file was.
    EditorPage saving(nullptr, QStringLiteral("Script 1"));
    QVERIFY(opened(saving));
    QString error;
    QVERIFY(!saving.saveFile(path, &error));
    QVERIFY2(error.contains(QStringLiteral("could not be read")), qPrintable(error));
    QVERIFY(!QFile::exists(path));
    QVERIFY(opened(saving));
    QString offered = QStringLiteral("not asked");
    saving.prompts.saveFileName = [&](const QString &start) {
        offered = start;
        return QString();
    };
    QVERIFY(!saving.save()); // an unnamed script again: Save As, cancelled
    QCOMPARE(offered, QString());
    QVERIFY(!QFile::exists(path));

    // Left alone, the page says so and no longer stands for the file.
    EditorPage page(nullptr, QStringLiteral("Script 2"));
    QVERIFY(opened(page));
    QVERIFY(tellmora::test::waitUntil([&] { return !page.editor()->isLoading(); }));
    const QString said = messagesOf(page);
    QVERIFY2(said.contains(QStringLiteral("Could not open %1: ").arg(QFileInfo(path).absoluteFilePath())),
             qPrintable(said));
    QCOMPARE(page.filePath(), QString());
    QCOMPARE(page.title(), QStringLiteral("Script 2"));
    QVERIFY(page.isBlank());
    QVERIFY(!page.editor()->isReadOnly());
}

void TestScriptLoading::aTextTooLargeForMemoryIsSaid()
{
    // Reading or decoding a file larger than the memory left throws on the
    // worker; the editor answers "not shown" and stays usable.
    SqlEditor editor;
    editor.setUtf8Text("kept? no: a load replaces the text");
    int calls = 0;
    bool shownOk = true;
    editor.loadText([]() -> QByteArray { throw std::bad_alloc(); },
                    [&](bool ok) {
                        ++calls;
                        shownOk = ok;
                    });
    QVERIFY(tellmora::test::waitUntil([&] { return calls > 0; }));
    QCOMPARE(calls, 1);
    QVERIFY(!shownOk);
    QVERIFY(!editor.isLoading());
    QVERIFY(!editor.isReadOnly());
    QCOMPARE(editor.utf8Text(), QByteArray());
    QVERIFY(loadAndWait(editor, script));
    QCOMPARE(editor.utf8Text(), script);
}

QTEST_MAIN(TestScriptLoading)
#include "tst_scriptloading.moc"
