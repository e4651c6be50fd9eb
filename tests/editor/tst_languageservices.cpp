// The editor's language services: completion on typing, the stale-accept
// guard, semantic marks and Control+click, with real worker threads.
#include "LanguageFixture.h"
#include "Wait.h"

#include "editor/CompletionPopup.h"
#include "editor/LanguageServices.h"
#include "editor/SqlEditor.h"

#include <QSignalSpy>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>

using namespace tellmora;

namespace {

long indicatorAt(SqlEditor &editor, int indicator, qint64 position)
{
    return editor.SendScintilla(QsciScintillaBase::SCI_INDICATORVALUEAT, static_cast<unsigned long>(indicator),
                                long(position));
}

QPoint pointOf(SqlEditor &editor, qint64 position)
{
    const int x = int(editor.SendScintilla(QsciScintillaBase::SCI_POINTXFROMPOSITION, 0UL, long(position)));
    const int y = int(editor.SendScintilla(QsciScintillaBase::SCI_POINTYFROMPOSITION, 0UL, long(position)));
    return QPoint(x + 2, y + 4);
}

} // namespace

class TestLanguageServices : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SqlEditor> m_editor;
    std::shared_ptr<const catalog::Snapshot> m_snapshot;

    LanguageServices &services() { return *m_editor->languageServices(); }
    CompletionPopup &popup() { return *services().popup; }

    // Types text and waits for the completion job the typing started.
    void typeAndWait(const QString &text)
    {
        QSignalSpy finished(&services().completionWatcher, &QFutureWatcherBase::finished);
        QTest::keyClicks(m_editor.get(), text);
        QVERIFY(finished.wait(tellmora::test::SafetyNetMs));
    }

private slots:
    void init()
    {
        m_snapshot = std::make_shared<const catalog::Snapshot>(test::languageSnapshot());
        m_editor = std::make_unique<SqlEditor>();
        m_editor->snapshotProvider = [this] { return m_snapshot; };
        m_editor->resize(600, 400);
        m_editor->show();
        QVERIFY(tellmora::test::waitForExposed(m_editor.get()));
    }
    void cleanup()
    {
        m_editor.reset();
        m_snapshot.reset();
    }

    void thirdLetterShowsPopup()
    {
        typeAndWait(QStringLiteral("se"));
        QVERIFY(!popup().isVisible());
        typeAndWait(QStringLiteral("l"));
        QVERIFY(popup().isVisible());
        QCOMPARE(popup().current()->label, QStringLiteral("select"));
        // A space hides it at once.
        QTest::keyClick(m_editor.get(), Qt::Key_Space);
        QVERIFY(!popup().isVisible());
    }

    void backspaceRefreshesVisiblePopup()
    {
        typeAndWait(QStringLiteral("sele"));
        QVERIFY(popup().isVisible());
        QCOMPARE(popup().model->prefix, QStringLiteral("sele"));
        QSignalSpy finished(&services().completionWatcher, &QFutureWatcherBase::finished);
        QTest::keyClick(m_editor.get(), Qt::Key_Backspace);
        QVERIFY(finished.wait(tellmora::test::SafetyNetMs));
        QVERIFY(popup().isVisible());
        QCOMPARE(popup().model->prefix, QStringLiteral("sel"));
        // Left hides it at once.
        QTest::keyClick(m_editor.get(), Qt::Key_Left);
        QVERIFY(!popup().isVisible());
    }

    void dotShowsMembers()
    {
        m_editor->setText(QStringLiteral("SELECT * FROM orders o WHERE o"));
        m_editor->setCursorPosition(qint64(m_editor->utf8Text().size()));
        typeAndWait(QStringLiteral("."));
        QVERIFY(popup().isVisible());
        QCOMPARE(popup().count(), 2);
        QCOMPARE(popup().current()->label, QStringLiteral("id"));
    }

    void controlSpaceWithEmptyPrefix()
    {
        m_editor->setText(QStringLiteral("SELECT * FROM "));
        m_editor->setCursorPosition(qint64(14));
        QSignalSpy finished(&services().completionWatcher, &QFutureWatcherBase::finished);
        QTest::keyClick(m_editor.get(), Qt::Key_Space, Qt::ControlModifier);
        QVERIFY(finished.wait(tellmora::test::SafetyNetMs));
        QVERIFY(popup().isVisible());
        QCOMPARE(m_editor->text(), QStringLiteral("SELECT * FROM "));
        QCOMPARE(popup().current()->label, QStringLiteral("orders"));
    }

    void tabAcceptsSnippetAndUndoRestores()
    {
        typeAndWait(QStringLiteral("sf"));
        QVERIFY(!popup().isVisible());
        QSignalSpy finished(&services().completionWatcher, &QFutureWatcherBase::finished);
        QTest::keyClick(m_editor.get(), Qt::Key_Space, Qt::ControlModifier);
        QVERIFY(finished.wait(tellmora::test::SafetyNetMs));
        QVERIFY(popup().isVisible());
        QCOMPARE(popup().current()->label, QStringLiteral("sf"));
        QTest::keyClick(m_editor.get(), Qt::Key_Tab);
        QVERIFY(!popup().isVisible());
        QCOMPARE(m_editor->text(), QStringLiteral("select * from "));
        QCOMPARE(m_editor->cursorPosition(), qint64(14));
        m_editor->undo();
        QCOMPARE(m_editor->text(), QStringLiteral("sf"));
    }

    // A list shown for "sel" is never applied at its old range after "e".
    void staleAcceptUsesFreshRange()
    {
        typeAndWait(QStringLiteral("sel"));
        QVERIFY(popup().isVisible());
        QTest::keyClick(m_editor.get(), Qt::Key_E);
        QTest::keyClick(m_editor.get(), Qt::Key_Tab);
        QCOMPARE(m_editor->text(), QStringLiteral("select"));
        QCOMPARE(m_editor->cursorPosition(), qint64(6));
    }

    // A stale list's choice goes in as the fresh list offers it: the snippet shown
    // upper-case for "sF" goes in lower-case once Backspace left "s".
    void staleAcceptTakesFreshText()
    {
        QTest::keyClicks(m_editor.get(), QStringLiteral("sF"));
        QVERIFY(services().completionTimer.isActive()); // typing asks for a list a little later
        QSignalSpy finished(&services().completionWatcher, &QFutureWatcherBase::finished);
        QTest::keyClick(m_editor.get(), Qt::Key_Space, Qt::ControlModifier);
        // Ctrl+Space asks at once and drops the request typing left pending, so the next
        // list to finish is the one asked for, however long the worker takes.
        QVERIFY(!services().completionTimer.isActive());
        QVERIFY(finished.wait(tellmora::test::SafetyNetMs));
        QVERIFY(services().completionExplicit);
        QVERIFY(popup().isVisible());
        QCOMPARE(popup().current()->label, QStringLiteral("sf"));
        QCOMPARE(popup().current()->insertText, QStringLiteral("SELECT * FROM "));
        QTest::keyClick(m_editor.get(), Qt::Key_Backspace);
        QTest::keyClick(m_editor.get(), Qt::Key_Tab);
        QCOMPARE(m_editor->text(), QStringLiteral("select * from "));
        QCOMPARE(m_editor->cursorPosition(), qint64(14));
    }

    // A list shown in one statement is not applied after the caret moved to another.
    void staleAcceptAfterCaretMoved()
    {
        m_editor->setText(QStringLiteral("SELECT 1;\n"));
        m_editor->setCursorPosition(qint64(10));
        typeAndWait(QStringLiteral("sel"));
        QVERIFY(popup().isVisible());
        m_editor->setCursorPosition(qint64(0));
        QTest::keyClick(m_editor.get(), Qt::Key_Tab);
        QCOMPARE(m_editor->text(), QStringLiteral("SELECT 1;\nsel"));
    }

    void marksFollowTheSnapshot()
    {
        m_snapshot = std::make_shared<const catalog::Snapshot>(test::languageSnapshot());
        QSignalSpy analysed(&services().semanticWatcher, &QFutureWatcherBase::finished);
        m_editor->setText(QStringLiteral("SELECT * FROM nosuch"));
        QVERIFY(analysed.wait(tellmora::test::SafetyNetMs));
        const qint64 at = 15;
        QVERIFY(indicatorAt(*m_editor, 14, at) != 0);
        QCOMPARE(m_editor->explanationAt(at), QStringLiteral("Not in the catalog loaded when connecting: nosuch"));
        QVERIFY(!m_editor->objectAt(at));

        catalog::Snapshot with = test::languageSnapshot();
        with.relations.push_back({900, "public", "nosuch", 'v', {{"a", "int"}}});
        m_snapshot = std::make_shared<const catalog::Snapshot>(with);
        m_editor->refreshSemantics();
        QVERIFY(analysed.wait(tellmora::test::SafetyNetMs));
        QCOMPARE(indicatorAt(*m_editor, 14, at), 0L);
        QVERIFY(indicatorAt(*m_editor, 10, at) != 0);
        QCOMPARE(m_editor->explanationAt(at), QStringLiteral("view public.nosuch, 1 columns"));
        QCOMPARE(m_editor->objectAt(at)->oid, 900u);
    }

    void errorExplainedFirst()
    {
        QSignalSpy analysed(&services().semanticWatcher, &QFutureWatcherBase::finished);
        m_editor->setText(QStringLiteral("SELECT * FROM t"));
        QVERIFY(analysed.wait(tellmora::test::SafetyNetMs));
        m_editor->markError(14, QStringLiteral("<b>server</b> says no"));
        QCOMPARE(m_editor->explanationAt(14), QStringLiteral("<b>server</b> says no"));
        // The dwell tool tip shows server text as text, never as markup.
        const QPoint at = pointOf(*m_editor, 14);
        emit m_editor->SCN_DWELLSTART(14, at.x(), at.y());
        WAIT_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), Qt::convertFromPlainText(QStringLiteral("<b>server</b> says no"), Qt::WhiteSpacePre));
        emit m_editor->SCN_DWELLEND(14, at.x(), at.y());
        WAIT_VERIFY(!QToolTip::isVisible());
        m_editor->clearErrors();
        QCOMPARE(m_editor->explanationAt(14), QStringLiteral("table public.t, 2 columns"));
    }

    // The name a CREATE statement gives is the table it makes, not the catalog
    // table of that name on the search path: the tool tip describes the new
    // table, and Control+click opens nothing, as it has no oid yet.
    void createdNameIsTheNewTable()
    {
        QSignalSpy analysed(&services().semanticWatcher, &QFutureWatcherBase::finished);
        m_editor->setText(QStringLiteral("CREATE TEMP TABLE orders (x int)"));
        QVERIFY(analysed.wait(tellmora::test::SafetyNetMs));
        const qint64 at = 19;
        const QString text = QStringLiteral("table pg_temp.orders, 1 columns");
        QCOMPARE(m_editor->explanationAt(at), text);
        QVERIFY(!m_editor->objectAt(at));

        const QPoint point = pointOf(*m_editor, at);
        emit m_editor->SCN_DWELLSTART(int(at), point.x(), point.y());
        WAIT_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), Qt::convertFromPlainText(text, Qt::WhiteSpacePre));
        emit m_editor->SCN_DWELLEND(int(at), point.x(), point.y());
        WAIT_VERIFY(!QToolTip::isVisible());

        QSignalSpy activated(m_editor.get(), &SqlEditor::objectActivated);
        QTest::mouseClick(m_editor->viewport(), Qt::LeftButton, Qt::ControlModifier, point);
        QCOMPARE(activated.count(), 0);
    }

    // Scrolling an unchanged text reuses its outline; an edit or a snapshot
    // that needs more makes a new one, and the marks follow the new text.
    void outlineKeptForAnUnchangedText()
    {
        QSignalSpy analysed(&services().semanticWatcher, &QFutureWatcherBase::finished);
        m_editor->setText(QStringLiteral("SELECT * FROM nosuch;\nSELECT * FROM t"));
        QVERIFY(analysed.wait(tellmora::test::SafetyNetMs));
        QVERIFY(indicatorAt(*m_editor, 14, 15) != 0);
        const auto first = services().outlines()->outline;
        QVERIFY(first);
        m_editor->refreshSemantics();
        QVERIFY(analysed.wait(tellmora::test::SafetyNetMs));
        QCOMPARE(services().outlines()->outline, first);

        m_editor->setText(QStringLiteral("CREATE TABLE nosuch (a int);\nSELECT * FROM nosuch"));
        QVERIFY(analysed.wait(tellmora::test::SafetyNetMs));
        QVERIFY(services().outlines()->outline != first);
        QCOMPARE(services().outlines()->outline->statements.size(), size_t(2));
        QCOMPARE(indicatorAt(*m_editor, 14, 43), 0L); // created by the script: not unknown

        // An outline made without a snapshot has no created names: not reused once one comes.
        const auto snapshot = m_snapshot;
        m_editor->snapshotProvider = nullptr;
        m_editor->setText(QStringLiteral("CREATE TABLE other (a int);\nSELECT * FROM other"));
        QVERIFY(analysed.wait(tellmora::test::SafetyNetMs));
        const auto bare = services().outlines()->outline;
        QVERIFY(!services().outlines()->withCreated);
        m_editor->snapshotProvider = [snapshot] { return snapshot; };
        m_editor->refreshSemantics();
        QVERIFY(analysed.wait(tellmora::test::SafetyNetMs));
        QVERIFY(services().outlines()->outline != bare);
        QVERIFY(services().outlines()->withCreated);
        QCOMPARE(indicatorAt(*m_editor, 14, 42), 0L);
    }

    void withoutSnapshotOnlyBodies()
    {
        m_editor->snapshotProvider = nullptr;
        QSignalSpy analysed(&services().semanticWatcher, &QFutureWatcherBase::finished);
        m_editor->setText(QStringLiteral("SELECT * FROM nosuch;\nDO $$return 1$$ LANGUAGE plpython3u"));
        QVERIFY(analysed.wait(tellmora::test::SafetyNetMs));
        QCOMPARE(indicatorAt(*m_editor, 14, 15), 0L);
        QVERIFY(indicatorAt(*m_editor, 16, 27) != 0);
        QVERIFY(indicatorAt(*m_editor, 17, 27) != 0);
        QVERIFY(m_editor->explanationAt(27).isEmpty()); // a body has no tool tip of its own
        // Completion still offers keywords.
        m_editor->setCursorPosition(qint64(m_editor->utf8Text().size()));
        QTest::keyClick(m_editor.get(), Qt::Key_Return);
        typeAndWait(QStringLiteral("sel"));
        QVERIFY(popup().isVisible());
    }

    void controlClickOpensRelation()
    {
        QSignalSpy analysed(&services().semanticWatcher, &QFutureWatcherBase::finished);
        m_editor->setText(QStringLiteral("SELECT * FROM t"));
        QVERIFY(analysed.wait(tellmora::test::SafetyNetMs));
        QSignalSpy activated(m_editor.get(), &SqlEditor::objectActivated);
        const QPoint at = pointOf(*m_editor, 14);
        QTest::mousePress(m_editor->viewport(), Qt::LeftButton, Qt::ControlModifier, at);
        QTest::mouseRelease(m_editor->viewport(), Qt::LeftButton, Qt::ControlModifier, at + QPoint(2, 1));
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.at(0).at(0).toUInt(), 100u);
        QCOMPARE(activated.at(0).at(1).value<catalog::ObjectKind>(), catalog::ObjectKind::Table);
        QCOMPARE(activated.at(0).at(2).toString(), QStringLiteral("t"));

        // A drag of more than 4 pixels opens nothing and selects nothing.
        QTest::mousePress(m_editor->viewport(), Qt::LeftButton, Qt::ControlModifier, at);
        QTest::mouseRelease(m_editor->viewport(), Qt::LeftButton, Qt::ControlModifier, at + QPoint(5, 0));
        QCOMPARE(activated.count(), 1);
        QVERIFY(!m_editor->hasSelectedText());

        // Control+Shift is an ordinary click.
        QTest::mouseClick(m_editor->viewport(), Qt::LeftButton, Qt::ControlModifier | Qt::ShiftModifier, at);
        QCOMPARE(activated.count(), 1);
    }

    // The data lines of a COPY ... FROM STDIN and a body in another language
    // are typed as they are: no list opens, and Return starts a new line.
    void typedAsItIs_data()
    {
        QTest::addColumn<QString>("before"); // the text before the caret
        QTest::addColumn<QString>("after");
        QTest::newRow("copy data") << QStringLiteral("COPY t FROM STDIN;\n1\t") << QStringLiteral("\n\\.\n");
        QTest::newRow("new copy data line") << QStringLiteral("COPY t FROM STDIN;\n") << QString();
        QTest::newRow("copy second in a chain") << QStringLiteral("SELECT 1 \\; COPY t FROM STDIN;\n") << QString();
        QTest::newRow("python body") << QStringLiteral("CREATE FUNCTION f() RETURNS int AS $$\n")
                                     << QStringLiteral("\n$$ LANGUAGE plpython3u;");
        QTest::newRow("perl do block") << QStringLiteral("DO LANGUAGE plperl $$\n") << QStringLiteral("\n$$;");
    }
    void typedAsItIs()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        m_editor->setText(before + after);
        m_editor->setCursorPosition(qint64(before.toUtf8().size()));
        QSignalSpy fired(&services().completionTimer, &QTimer::timeout);
        QSignalSpy finished(&services().completionWatcher, &QFutureWatcherBase::finished);
        services().completionCaret = -1;
        QTest::keyClicks(m_editor.get(), QStringLiteral("sel"));
        QVERIFY(fired.wait(tellmora::test::SafetyNetMs));
        // When a job started, its answer is in before the next key.
        if (services().completionCaret >= 0 && finished.isEmpty())
            QVERIFY(finished.wait(tellmora::test::SafetyNetMs));
        QVERIFY(!popup().isVisible());
        QTest::keyClick(m_editor.get(), Qt::Key_Return);
        QCOMPARE(m_editor->text(), before + QStringLiteral("sel\n") + after);
    }

    // Text after "\\;" is SQL: it completes as a statement of its own.
    void chainPartCompletes()
    {
        m_editor->setText(QStringLiteral("SELECT 1 \\; SELECT * FROM "));
        m_editor->setCursorPosition(qint64(m_editor->utf8Text().size()));
        typeAndWait(QStringLiteral("ord"));
        QVERIFY(popup().isVisible());
        QCOMPARE(popup().current()->label, QStringLiteral("orders"));
        QTest::keyClick(m_editor.get(), Qt::Key_Tab);
        QCOMPARE(m_editor->text(), QStringLiteral("SELECT 1 \\; SELECT * FROM orders"));
    }

    // A quoted name typed in the middle of a statement replaces only itself.
    void quotedNameMidStatement()
    {
        const QString rest = QStringLiteral(" WHERE id = 1;\nSELECT 2;");
        m_editor->setText(QStringLiteral("SELECT * FROM ") + rest);
        m_editor->setCursorPosition(qint64(14));
        typeAndWait(QStringLiteral("\"ord"));
        QVERIFY(popup().isVisible());
        QCOMPARE(popup().current()->label, QStringLiteral("orders"));
        QTest::keyClick(m_editor.get(), Qt::Key_Return);
        QCOMPARE(m_editor->text(), QStringLiteral("SELECT * FROM orders") + rest);
    }

    void indicatorNumbers()
    {
        QCOMPARE(SqlEditor::indicatorFor(catalog::SemanticSpan::Relation), 10);
        QCOMPARE(SqlEditor::indicatorFor(catalog::SemanticSpan::EmbeddedNumber), 20);
    }
};

QTEST_MAIN(TestLanguageServices)
#include "tst_languageservices.moc"
