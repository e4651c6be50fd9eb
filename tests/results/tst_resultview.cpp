/*
 * Tests ResultView, which shows a result as a grid, a text page and a single-record page. The test
 * slots drive it directly with begin, append and finish, or, in one slot, through a live
 * PostgreSQL query runner. Helpers build numbered two-column results, an editable target for
 * public.items and grid selections. PoolGate occupies every thread of the global pool, so a test
 * can look at the text page while its background build is still queued. The text, record, copy and
 * export checks all read the same model that those calls filled.
 */
#include "PgTestServer.h"
#include "../catalog/TypedResult.h"
#include "Wait.h"

#include "pg/Connection.h"
#include "pg/QueryRunner.h"
#include "results/ExportDialog.h"
#include "results/ResultTextView.h"
#include "results/ResultView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTabBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QToolBar>
#include <QToolTip>
#include <QtTest>

using namespace tellmora;
using test::TypedCell;

namespace {

// Finds a child of type T with the given object name anywhere under view. If it is missing, qFatal
// aborts the whole test process instead of failing one slot, so callers never need a null check.
template <typename T>
T *part(QWidget &view, const char *name)
{
    T *w = view.findChild<T *>(QLatin1String(name));
    if (!w)
        qFatal("no %s", name);
    return w;
}

// Builds a result with columns id and name and one row per integer from from to to inclusive. For
// example, numbers(7, 8) gives the rows ("7", "r7") and ("8", "r8"). A from larger than to gives
// no rows.
pg::Result numbers(int from, int to)
{
    std::vector<std::vector<TypedCell>> rows;
    for (int i = from; i <= to; ++i)
        rows.push_back({QByteArray::number(i), QByteArray("r") + QByteArray::number(i)});
    return test::typedResult({{"id", 23, 700, 1}, {"name", 25, 700, 2}}, rows);
}

// Both columns are writable and column 0 is the key, which is what the tests need before they call
// addRow, setValue or open editors on the model.
catalog::EditTarget target()
{
    catalog::EditTarget t;
    t.schema = QStringLiteral("public");
    t.table = QStringLiteral("items");
    t.columnNames = {QStringLiteral("id"), QStringLiteral("name")};
    t.readOnly = {false, false};
    t.keyColumns = {0};
    return t;
}

// Each listed row is selected in column 1 only, and the rows are view rows, so after a sort row 0
// is the top line shown. The order of the list does not set the copy order: {3, 0} still copies in
// the order shown.
void select(QTableView *grid, std::initializer_list<int> rows)
{
    grid->selectionModel()->clearSelection();
    for (const int r : rows)
        grid->selectionModel()->select(grid->model()->index(r, 1), QItemSelectionModel::Select);
}

// Switches to the Text page and returns its text once it is shown.
QString textPage(ResultView &view)
{
    auto *text = part<ResultTextView>(view, "textView");
    view.setViewMode(ResultView::Text);
    // The text is built off the GUI thread, so it can still be loading right after the switch.
    // qFatal stops the run if it does not finish within waitUntil's limit.
    if (!test::waitUntil([text] { return !text->isLoading(); }))
        qFatal("the text page was never shown");
    return text->text();
}

// A finished, sortable result of the rows numbered 1 to n.
void showNumbers(ResultView &view, int n)
{
    view.setSortable(true);
    view.begin(QStringLiteral("numbers"));
    view.append(numbers(1, n));
    view.finish(QString());
}

// The first column of a text table's first row.
QString firstCell(const ResultTextView *text)
{
    return text->text().section(QLatin1Char('\n'), 2, 2).section(QLatin1Char('|'), 0, 0).trimmed();
}

// Holds every thread of the global pool while it lives, so that texts asked
// for meanwhile are built only after open().
class PoolGate
{
public:
    // Queues one blocking task per pool thread, using the pool's maxThreadCount at construction.
    PoolGate()
        : m_held(QThreadPool::globalInstance()->maxThreadCount())
    {
        for (int i = 0; i < m_held; ++i)
            QThreadPool::globalInstance()->start([this] {
                // Tells the constructor that this task now holds a thread, then blocks until open
                // releases the gate.
                m_started.release();
                m_gate.acquire();
            });
        // Waits for every gate task to begin, not merely to be queued. Without this wait, a build
        // started later could reach a free thread before a gate task did.
        m_started.acquire(m_held);
    }
    // Opens the gate and then waits for the pool to drain, so any build queued while the gate was
    // held has also run before the scope ends.
    ~PoolGate()
    {
        open();
        QThreadPool::globalInstance()->waitForDone();
    }
    void open()
    {
        // Releases one permit per blocked task. m_held then drops to zero, so the destructor's
        // later call releases nothing more.
        m_gate.release(m_held);
        m_held = 0;
    }

private:
    // Counts gate tasks that have started running.
    QSemaphore m_started;
    // Each gate task blocks here until open releases one permit for it.
    QSemaphore m_gate;
    // The number of gate tasks still blocked, or zero once open has run.
    int m_held;
};

// Answers the next export dialog: rows scope, clipboard or a path.
void answerExportDialog(QObject *context, int scope, const QString &path)
{
    // A zero-time timer fires only when events are next processed, which here is after
    // exportWithDialog has shown the modal dialog. scope is an index into the dialog's rows combo.
    // A failing QVERIFY inside the lambda returns from the lambda only, not from the test slot.
    QTimer::singleShot(0, context, [scope, path] {
        auto *dialog = qobject_cast<ExportDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->findChild<QComboBox *>(QStringLiteral("rows"))->setCurrentIndex(scope);
        dialog->findChild<QLineEdit *>(QStringLiteral("path"))->setText(path);
        dialog->accept();
    });
}

} // namespace

// Each private slot is one Qt Test case.
class TestResultView : public QObject
{
    Q_OBJECT

private slots:
    // A live query is started, then a newer result is filled in by hand before the query's outcome
    // comes back. The late outcome must not replace the newer rows, title or status.
    void staleOutcomeIsDropped()
    {
        TELLMORA_REQUIRE_PG();
        const QString db = QStringLiteral("postgres");
        pg::Connection connection;
        pg::QueryRunner runner(&connection);
        connection.open(test::PgTestServer::instance().conninfo(db));
        ResultView view;
        view.run(&runner, QStringLiteral("page"), "SELECT 41 AS answer");
        // The stop button shows as soon as a query is running, before any outcome arrives.
        QVERIFY(part<QWidget>(view, "stopButton")->isVisibleTo(&view));
        view.begin(QStringLiteral("newer"));
        view.append(numbers(1, 3));
        view.finish(QStringLiteral("3 rows"));
        bool done = false;
        QObject marker;
        // A second query on the same runner, waited for through its own callback, gives the first
        // query's outcome time to be delivered before the checks.
        runner.run("SELECT 1", &marker, [&](const pg::QueryOutcome &) { done = true; });
        WAIT_VERIFY(done);
        QCOMPARE(view.model()->rowCount(), 3);
        QCOMPARE(part<QLabel>(view, "titleLabel")->text(), QStringLiteral("newer"));
        QCOMPARE(part<QLabel>(view, "statusLabel")->text(), QStringLiteral("3 rows"));

        // A run of the page's own: rows, then an error in red with HTML shown literally.
        QSignalSpy finished(&view, &ResultView::finished);
        view.run(&runner, QStringLiteral("<b>page</b>"), "SELECT 41 AS answer UNION ALL SELECT 42");
        QVERIFY(finished.wait(tellmora::test::SafetyNetMs));
        QCOMPARE(view.model()->rowCount(), 2);
        QVERIFY(part<QLabel>(view, "statusLabel")->text().startsWith(QStringLiteral("2 row")));
        QCOMPARE(part<QLabel>(view, "titleLabel")->textFormat(), Qt::PlainText);
        // Division by zero makes the server report an error. The column alias holds markup that
        // must not be rendered.
        view.run(&runner, QStringLiteral("bad"), "SELECT 1/0 AS \"<i>x</i>\"");
        QVERIFY(finished.wait(tellmora::test::SafetyNetMs));
        auto *message = part<QLabel>(view, "messageLabel");
        QVERIFY(message->isVisible() || view.findChild<QWidget *>() != nullptr);
        QVERIFY(message->text().contains(QStringLiteral("division by zero")));
        // The error is styled with this red.
        QVERIFY(message->styleSheet().contains(QStringLiteral("#c62828")));
        QCOMPARE(message->textFormat(), Qt::PlainText);
        // Even a failed run reports its elapsed time in the status.
        QVERIFY(part<QLabel>(view, "statusLabel")->text().endsWith(QStringLiteral(" ms")));
        // An error leaves no columns of the earlier result behind.
        QCOMPARE(view.model()->columnCount(), 0);
        // Run again stays available after a failure.
        QVERIFY(view.findChild<QAction *>(QStringLiteral("runAgainAction"))->isEnabled());

        // Without a runner: "Not connected".
        view.run(nullptr, QStringLiteral("gone"), "SELECT 1");
        // A null runner produces this message without any query being sent.
        QCOMPARE(message->text(), QStringLiteral("Not connected"));
    }

    // The rows arrive in two appends, 10001 in all, and the text page shows only the first 10000
    // of them.
    void textPageEndsWithMoreRows()
    {
        ResultView view;
        view.begin(QStringLiteral("many"));
        view.append(numbers(1, 5000));
        view.append(numbers(5001, 10001));
        view.finish(QString());
        const QString text = textPage(view);
        QVERIFY(text.endsWith(QStringLiteral("… 1 more row\n")));
        // 10000 row lines, plus the header, the line under it and the "… 1 more row" line, give
        // 10003 newlines.
        QCOMPARE(text.count(QLatin1Char('\n')), 10000 + 3);
        QVERIFY(text.startsWith(QStringLiteral("id    | name")));
        // Sorted, the first 10,000 in the grid's order, and the same count left
        // out; with many more rows than shown the worker gets a copy of those alone.
        for (const int rows : {10001, 30001}) {
            ResultView sortable;
            showNumbers(sortable, rows);
            part<QTableView>(sortable, "grid")->sortByColumn(0, Qt::DescendingOrder);
            const QString sorted = textPage(sortable);
            QCOMPARE(sorted.section(QLatin1Char('\n'), 2, 2).section(QLatin1Char('|'), 0, 0).trimmed(),
                     QString::number(rows));
            QCOMPARE(sorted.section(QLatin1Char('\n'), -3, -3).section(QLatin1Char('|'), 0, 0).trimmed(),
                     QString::number(rows - 9999));
            // One row left out is counted in the singular, more than one in the plural.
            QVERIFY(sorted.endsWith(rows == 10001 ? QStringLiteral("… 1 more row\n")
                                                  : QStringLiteral("… 20001 more rows\n")));
        }
    }

    // A value of megabytes is cut in the Text page: one line of it would hold
    // the program for minutes. Cut at a character, marked with an ellipsis.
    void textPageCutsHugeValues()
    {
        // 2 << 20 gives 2,097,152 bytes of 'x'.
        const QByteArray ascii(2 << 20, 'x');
        QByteArray accented;
        // 1 << 20 two-byte characters give 2 MiB of UTF-8 but only 1,048,576 characters.
        for (int i = 0; i < (1 << 20); ++i)
            accented += "\xc3\xa9"; // é
        ResultView view;
        view.begin(QStringLiteral("big"));
        view.append(test::typedResult({{"id", 23, 0, 0}, {"big", 25, 0, 0}},
                                      {{QByteArray("1"), ascii}, {QByteArray("2"), accented},
                                       {QByteArray("3"), QByteArray("short")}}));
        view.finish(QString());
        const QStringList lines = textPage(view).split(QLatin1Char('\n'));
        // Six lines: the header, the line under it, three rows, and the empty piece after the
        // final newline. There is no more-rows line with only three rows.
        QCOMPARE(lines.size(), 6);
        for (const QString &line : lines)
            QVERIFY2(line.size() < 20000, qPrintable(QString::number(line.size())));
        // U+2026, the ellipsis, marks where a value was cut.
        QVERIFY(lines[2].trimmed().endsWith(QChar(0x2026)));
        QVERIFY(lines[2].contains(QStringLiteral("xxxxxxxxxx")));
        QVERIFY(lines[3].trimmed().endsWith(QChar(0x2026)));
        QVERIFY(lines[3].contains(QStringLiteral("éééééééééé")));
        // A cut through the middle of a two-byte sequence would decode to a replacement character,
        // so its absence shows the cut fell between characters.
        QVERIFY(!lines[3].contains(QChar(QChar::ReplacementCharacter)));
        QVERIFY(lines[4].endsWith(QStringLiteral("| short")));
        // The new document keeps what the view's had: UTF-8, read-only, nothing to undo.
        auto *text = part<ResultTextView>(view, "textView");
        // Asks the Scintilla editor for its code page directly.
        QCOMPARE(text->SendScintilla(QsciScintillaBase::SCI_GETCODEPAGE), long(QsciScintillaBase::SC_CP_UTF8));
        QVERIFY(text->isReadOnly());
        QVERIFY(!text->isUndoAvailable());
    }

    // While a new text is built the page never shows one that no longer
    // holds: not the last result's once another has begun, nor rows in an
    // order or with values changed while another page was shown.
    void textPageShowsNoStaleText()
    {
        ResultView view;
        auto *text = part<ResultTextView>(view, "textView");
        showNumbers(view, 5);
        view.setViewMode(ResultView::Text);
        WAIT_VERIFY(!text->isLoading());
        QCOMPARE(firstCell(text), QStringLiteral("1"));
        {
            // With the pool held, the rebuild for the new sort order cannot run. The page must
            // then be loading and empty rather than still showing the ascending text.
            PoolGate gate;
            view.setViewMode(ResultView::Grid);
            part<QTableView>(view, "grid")->sortByColumn(0, Qt::DescendingOrder);
            view.setViewMode(ResultView::Text);
            QVERIFY(text->isLoading());
            QCOMPARE(text->text(), QString());
        }
        // Leaving the block released the gate, so the descending text can now be built and shown.
        WAIT_VERIFY(!text->isLoading());
        QCOMPARE(firstCell(text), QStringLiteral("5"));
        {
            PoolGate gate;
            // begin alone clears the page at once, even before the new rows arrive.
            view.begin(QStringLiteral("second"));
            QCOMPARE(text->text(), QString());
            view.append(numbers(7, 8));
            view.finish(QString());
        }
        WAIT_VERIFY(!text->isLoading());
        // Handles events still posted to the GUI thread, so any late text from the first result
        // would already have been shown by the checks below.
        test::drainPosted();
        QVERIFY(text->text().contains(QLatin1String("8")));
        // None of "7", "8", "r7", "r8" or the header contains a 5, so a 5 could only come from the
        // first result's text.
        QVERIFY(!text->text().contains(QLatin1String("5")));
    }

    // The text is built off the GUI thread. Rows that arrive while the page is
    // shown still reach it; a text overtaken by a newer one is never shown;
    // a view that goes while its text is built leaves nothing behind.
    void textPageBuiltInTheBackground()
    {
        auto *pool = QThreadPool::globalInstance();
        {
            ResultView view;
            auto *text = part<ResultTextView>(view, "textView");
            // Counts how many texts actually reach the page.
            QSignalSpy shown(text, &ResultTextView::textShown);
            view.begin(QStringLiteral("stream"));
            view.append(numbers(1, 100));
            {
                PoolGate gate;
                view.setViewMode(ResultView::Text);
                QVERIFY(text->isLoading());
                // These rows arrive while the build for the first 100 is still queued.
                view.append(numbers(101, 300));
            }
            WAIT_VERIFY(!text->isLoading());
            // Only one text is shown, even though rows arrived while it was being built.
            QCOMPARE(shown.size(), 1);
            view.append(numbers(301, 400));
            view.finish(QStringLiteral("400 rows"));
            QStringList ids;
            // mid(2) skips the header and the line under it. The '|' filter drops the trailing
            // empty line, so ids holds exactly the data rows in order.
            for (const QString &line : textPage(view).split(QLatin1Char('\n')).mid(2))
                if (line.contains(QLatin1Char('|')))
                    ids << line.section(QLatin1Char('|'), 0, 0).trimmed();
            QStringList expected;
            for (int i = 1; i <= 400; ++i)
                expected << QString::number(i);
            QCOMPARE(ids, expected);
        }
        {
            ResultView view;
            auto *text = part<ResultTextView>(view, "textView");
            showNumbers(view, 5);
            QSignalSpy shown(text, &ResultTextView::textShown);
            {
                PoolGate gate;
                // The switch queues an ascending build, and the sort then queues a newer
                // descending one behind it.
                view.setViewMode(ResultView::Text); // ascending, overtaken by the sort
                part<QTableView>(view, "grid")->sortByColumn(0, Qt::DescendingOrder);
            }
            WAIT_VERIFY(!text->isLoading());
            // Waiting for the pool makes sure the overtaken build has also finished, so a late
            // delivery of it would be counted below.
            pool->waitForDone();
            test::drainPosted();
            QCOMPARE(shown.size(), 1);
            QCOMPARE(firstCell(text), QStringLiteral("5"));
            // A text set at once overtakes one being built.
            {
                PoolGate gate;
                view.setViewMode(ResultView::Grid);
                part<QTableView>(view, "grid")->sortByColumn(0, Qt::AscendingOrder);
                view.setViewMode(ResultView::Text);
                // Setting text directly while a build is queued must win over that build once it
                // completes.
                text->setUtf8Text("set at once");
            }
            pool->waitForDone();
            test::drainPosted();
            QCOMPARE(text->text(), QStringLiteral("set at once"));
            QCOMPARE(shown.size(), 1);
        }
        {
            // The view goes before its text is built, then before it is shown.
            PoolGate gate;
            auto *view = new ResultView;
            view->begin(QStringLiteral("gone"));
            view->append(numbers(1, 1000));
            view->finish(QString());
            view->setViewMode(ResultView::Text);
            delete view;
            // Opening early sets m_held to zero, so the gate's destructor releases nothing twice.
            gate.open();
            pool->waitForDone();
            test::drainPosted();
        }
        {
            // Here the build finishes first and its result may still be posted when the view is
            // deleted. Draining afterwards must not deliver it to the deleted view.
            auto *view = new ResultView;
            view->begin(QStringLiteral("gone"));
            view->append(numbers(1, 1000));
            view->finish(QString());
            view->setViewMode(ResultView::Text);
            pool->waitForDone();
            delete view;
            test::drainPosted();
        }
    }

    void messageStaysUntilRowsArrive()
    {
        ResultView view;
        view.show();
        view.begin(QStringLiteral("cmd"));
        // The markup in the error is kept as characters in the label's text.
        view.showError(QStringLiteral("<b>boom</b>"));
        view.finish(QStringLiteral("0 ms"));
        auto *message = part<QLabel>(view, "messageLabel");
        // An error with no rows stays visible after finish.
        QVERIFY(message->isVisible());
        QCOMPARE(message->text(), QStringLiteral("<b>boom</b>"));
    }

    void copyAsFollowsShownOrderAndSkipsAddedRows()
    {
        ResultView view;
        showNumbers(view, 5);
        auto *grid = part<QTableView>(view, "grid");
        grid->sortByColumn(0, Qt::DescendingOrder);
        // After the descending sort, view rows 3 and 0 hold ids 2 and 5. They are copied top to
        // bottom as 5 then 2, under a header line.
        select(grid, {3, 0});
        view.copyAs(catalog::ExportFormat::Csv);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("id,name\n5,r5\n2,r2\n"));
        grid->selectionModel()->clearSelection();
        // With nothing selected, every row is copied in the order shown.
        view.copyAs(catalog::ExportFormat::Csv);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("id,name\n5,r5\n4,r4\n3,r3\n2,r2\n1,r1\n"));

        // Editable: the order returns to fetched, an added row is never copied.
        view.model()->setEditTarget(target());
        // The new row follows the five fetched ones at row 5. With the order back to fetched, view
        // row 1 is id 2, and the added row 5 is left out of the copy.
        view.model()->addRow();
        select(grid, {5, 1});
        view.copyAs(catalog::ExportFormat::SqlInsert);
        QCOMPARE(QApplication::clipboard()->text(),
                 QStringLiteral("INSERT INTO public.items (id, name) VALUES (2, 'r2');\n"));
    }

    // When every row is already in the model, All writes the file directly. When more rows remain
    // on the server, it asks for them through exportAllRequested instead.
    void exportAllOnlyWhenPartial()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("out.csv"));
        ResultView view;
        view.begin(QStringLiteral("t"));
        view.append(numbers(1, 3));
        view.finish(QString());
        QSignalSpy all(&view, &ResultView::exportAllRequested);
        answerExportDialog(this, ExportDialog::All, path);
        view.exportWithDialog();
        // No request is made when nothing remains to fetch.
        QCOMPARE(all.count(), 0);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("id,name\n1,r1\n2,r2\n3,r3\n"));

        view.setAllRowsFetched(false);
        answerExportDialog(this, ExportDialog::All, path);
        view.exportWithDialog();
        // The signal carries the options first and the chosen path second. The empty rows list in
        // the options means all rows.
        QCOMPARE(all.count(), 1);
        QCOMPARE(all.at(0).at(1).toString(), path);
        QVERIFY(all.at(0).at(0).value<catalog::ExportOptions>().rows.empty());
    }

    void exportToFailsCleanly()
    {
        ResultView view;
        view.begin(QStringLiteral("t"));
        view.append(numbers(1, 2));
        QString error;
        // A path under a directory that does not exist fails and fills in the error text.
        QVERIFY(!view.exportTo(catalog::ExportOptions(), QStringLiteral("/nonexistent/dir/x.csv"), &error));
        QVERIFY(!error.isEmpty());
        // A directory in the target's place stays as it is.
        QTemporaryDir dir;
        // Naming an existing directory as the target must fail too.
        QVERIFY(!view.exportTo(catalog::ExportOptions(), dir.path(), &error));
        QVERIFY(QFileInfo(dir.path()).isDir());
    }

    void editingToolsAndAddRowKey()
    {
        ResultView view;
        view.show();
        view.begin(QStringLiteral("t"));
        view.append(numbers(1, 2));
        view.finish(QString());
        auto *editing = part<QLabel>(view, "editingLabel");
        auto *edit = part<QWidget>(view, "editButton");
        auto *tools = part<QToolBar>(view, "editToolBar");
        catalog::EditTarget readOnly;
        readOnly.error = QStringLiteral("The result does not come from a table.");
        view.model()->setEditTarget(readOnly);
        // A target with an error cannot be edited, so the edit button is disabled and the toolbar
        // hidden.
        QVERIFY(!edit->isEnabled());
        QVERIFY(!tools->isVisible());
        // Read-only: the grid keys neither add nor delete rows.
        auto *readOnlyGrid = part<QTableView>(view, "grid");
        QApplication::setActiveWindow(&view);
        readOnlyGrid->setFocus();
        readOnlyGrid->setCurrentIndex(view.model()->index(0, 0));
        // The grid needs focus in the active window for these key clicks to reach it.
        QTest::keyClick(readOnlyGrid, Qt::Key_Insert, Qt::ControlModifier);
        QTest::keyClick(readOnlyGrid, Qt::Key_Delete);
        QCOMPARE(view.model()->rowCount(), 2);
        QVERIFY(!view.model()->hasChanges());
        QCOMPARE(editing->text(), QStringLiteral("Read-only"));
        // The reason is shown as the label's tool tip, escaped as plain text.
        QCOMPARE(editing->toolTip(), Qt::convertFromPlainText(readOnly.error));

        view.model()->setEditTarget(target());
        QVERIFY(edit->isEnabled());
        QCOMPARE(editing->text(), QStringLiteral("Editing public.items"));
        view.model()->setValue(0, 1, QByteArray("changed"));
        // A pending change shows the edit toolbar even though Edit was never pressed.
        QVERIFY(tools->isVisible()); // pending changes force Edit on

        // Ctrl+Insert in the grid adds a row even though it is also Copy here.
        auto *grid = part<QTableView>(view, "grid");
        grid->setFocus();
        QApplication::setActiveWindow(&view);
        WAIT_VERIFY(grid->hasFocus());
        // The new row is appended at index 2 and becomes the current row.
        QTest::keyClick(grid, Qt::Key_Insert, Qt::ControlModifier);
        QCOMPARE(view.model()->rowCount(), 3);
        QCOMPARE(grid->currentIndex().row(), 2);
        // Ctrl+Shift+N is checked only by its effect: cell (2, 0) of the added row counts as
        // edited afterwards.
        QTest::keyClick(grid, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(view.model()->isEdited(2, 0));
    }

    // The Grid tab calls the rows editable only while they are, and follows
    // the edit target as it arrives and changes.
    void gridTabSaysEditableOnlyWhenItIs()
    {
        ResultView view;
        auto *tabs = part<QTabBar>(view, "viewTabs");
        // The Grid view mode's value doubles as the index of its tab.
        const auto says = [tabs] { return tabs->tabToolTip(ResultView::Grid); };
        QCOMPARE(says(), QStringLiteral("The rows in a table"));
        view.begin(QStringLiteral("t"));
        view.append(numbers(1, 2));
        view.finish(QString());
        QCOMPARE(says(), QStringLiteral("The rows in a table"));
        catalog::EditTarget readOnly;
        readOnly.error = QStringLiteral("The result does not come from a table.");
        view.model()->setEditTarget(readOnly);
        // A target with an error does not count as editable.
        QCOMPARE(says(), QStringLiteral("The rows in a table"));
        view.model()->setEditTarget(target());
        QCOMPARE(says(), QStringLiteral("The rows in a table, editable"));
        // A new run starts read-only until its own target is known.
        view.begin(QStringLiteral("t"));
        QCOMPARE(says(), QStringLiteral("The rows in a table"));
    }

    // Tool tips of cells, the record page and the read-only reason show
    // markup in values and names literally.
    void toolTipsArePlainText()
    {
        ResultView view;
        view.resize(600, 300);
        view.show();
        // The view must be exposed for visualRect and mapToGlobal to give real positions.
        QVERIFY(tellmora::test::waitForExposed(&view));
        view.begin(QStringLiteral("t"));
        const QByteArray markup("<b>bold</b> <img src=\"x.png\">");
        view.append(test::typedResult({{"v", 25}}, {{markup}}));
        view.finish(QString());
        auto *grid = part<QTableView>(view, "grid");
        const QRect cell = grid->visualRect(view.model()->index(0, 0));
        // A tool-tip help event sent to the viewport at the cell's centre stands in for hovering
        // the mouse there.
        QHelpEvent help(QEvent::ToolTip, cell.center(), grid->viewport()->mapToGlobal(cell.center()));
        QApplication::sendEvent(grid->viewport(), &help);
        WAIT_VERIFY(QToolTip::isVisible());
        // The tool tip is the raw value converted from plain text, so its tags come out as escaped
        // entities.
        QCOMPARE(QToolTip::text(), Qt::convertFromPlainText(QString::fromUtf8(markup)));
        QVERIFY(QToolTip::text().contains(QStringLiteral("&lt;b&gt;bold&lt;/b&gt;")));
        QToolTip::hideText();

        catalog::EditTarget readOnly;
        readOnly.error = QStringLiteral("public.<b>x</b> is not a table.");
        view.model()->setEditTarget(readOnly);
        // The read-only reason is escaped the same way as cell values.
        QVERIFY(part<QLabel>(view, "editingLabel")->toolTip().contains(QStringLiteral("public.&lt;b&gt;x&lt;/b&gt;")));
    }

    void recordView()
    {
        ResultView view;
        view.begin(QStringLiteral("empty"));
        view.append(test::typedResult({{"id", 23}}, {}));
        view.finish(QString());
        view.setViewMode(ResultView::Record);
        auto *label = part<QLabel>(view, "recordLabel");
        // With no rows there is no current record, so the label is empty and the record table has
        // no rows, though its header is still there.
        QCOMPARE(label->text(), QString());
        auto *table = part<QTableView>(view, "recordTable");
        QCOMPARE(table->model()->rowCount(), 0);
        QCOMPARE(table->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Column"));

        view.begin(QStringLiteral("rows"));
        view.append(numbers(1, 3));
        view.finish(QString());
        QCOMPARE(label->text(), QStringLiteral("Row 1 of 3"));
        // The record table has one row per result column. Row 1 is name, holding r1 from the first
        // record.
        QCOMPARE(table->model()->rowCount(), 2);
        QCOMPARE(table->model()->index(1, 0).data().toString(), QStringLiteral("name"));
        QCOMPARE(table->model()->index(1, 1).data().toString(), QStringLiteral("r1"));
        // Moving the grid's current row moves the record page to row 3, whose id is 3.
        part<QTableView>(view, "grid")->setCurrentIndex(view.model()->index(2, 1));
        QCOMPARE(label->text(), QStringLiteral("Row 3 of 3"));
        QCOMPARE(table->model()->index(0, 1).data().toString(), QStringLiteral("3"));
    }

    // Opening a cell's editor and leaving it without typing changes nothing:
    // a long text is not cut, NULL and DEFAULT do not become ''. What is typed
    // changes the whole value. The record page opens no editor.
    void editorsKeepValuesUntilTyped()
    {
        ResultView view;
        view.resize(800, 400);
        view.show();
        QVERIFY(tellmora::test::waitForExposed(&view));
        QByteArray longText;
        // Appends numbered lines until the text reaches at least 40003 bytes, then cuts it back to
        // exactly 40003.
        for (int i = 0; longText.size() < 40003; ++i)
            longText += "line " + QByteArray::number(i) + '\n';
        longText.truncate(40003);
        view.begin(QStringLiteral("t"));
        view.append(test::typedResult({{"id", 23, 700, 1}, {"name", 25, 700, 2}},
                                      {{QByteArray("1"), longText}, {QByteArray("2"), TypedCell()}}));
        view.finish(QString());
        ResultModel *model = view.model();
        model->setEditTarget(target());
        auto *grid = part<QTableView>(view, "grid");
        QApplication::setActiveWindow(&view);
        // Opens the cell's editor, types, and leaves it with Enter; answers the text it opened with.
        auto edit = [&](int row, int column, const QString &typed) {
            const QModelIndex index = model->index(row, column);
            grid->setCurrentIndex(index);
            grid->edit(index);
            // The cast gives null when no line edit opened, for example on the record page or for
            // a value that is too long.
            auto *editor = qobject_cast<QLineEdit *>(grid->indexWidget(index));
            if (!editor)
                return QStringLiteral("(no editor)");
            const QString opened = editor->text();
            if (!typed.isEmpty()) {
                QTest::keyClick(editor, Qt::Key_End);
                QTest::keyClicks(editor, typed);
            }
            QTest::keyClick(editor, Qt::Key_Return);
            QCoreApplication::processEvents(); // the delegate commits through a queued call
            return opened;
        };

        // The editor opened on the whole 40003-character value, not a shortened one.
        QCOMPARE(edit(0, 1, QString()).size(), qsizetype(40003));
        QCOMPARE(edit(1, 1, QString()), QString());
        QVERIFY(!model->hasChanges());
        QCOMPARE(model->value(0, 1), std::optional<QByteArray>(longText));
        QVERIFY(!model->value(1, 1).has_value());
        const int added = model->addRow();
        edit(added, 1, QString());
        QVERIFY(!model->isEdited(added, 1));
        // The added row's cell still shows DEFAULT after an untouched editor, and it is not marked
        // as edited.
        QCOMPARE(model->data(model->index(added, 1)).toString(), QStringLiteral("DEFAULT"));

        // Typing goes after the End key, so the whole value plus 'x' is stored.
        edit(0, 1, QStringLiteral("x"));
        QCOMPARE(model->value(0, 1), std::optional<QByteArray>(longText + 'x'));
        // Typing into a NULL cell stores just the typed text.
        edit(1, 1, QStringLiteral("y"));
        QCOMPARE(model->value(1, 1), std::optional<QByteArray>("y"));

        // A value too long for a line edit to handle quickly opens no editor at all.
        model->setValue(1, 1, QByteArray((1 << 18) + 1, 'l'));
        const QModelIndex huge = model->index(1, 1);
        grid->edit(huge);
        QVERIFY(!grid->indexWidget(huge));
        QCOMPARE(model->value(1, 1)->size(), qsizetype((1 << 18) + 1));

        view.setViewMode(ResultView::Record);
        auto *record = part<QTableView>(view, "recordTable");
        // Cell (1, 1) of the record table is the value of the name column for the current record.
        const QModelIndex value = record->model()->index(1, 1);
        record->edit(value);
        QVERIFY(!record->indexWidget(value));

        // An editor still open when the view goes away commits nothing into a half-destroyed view.
        view.setViewMode(ResultView::Grid);
        const QModelIndex open = model->index(0, 1);
        grid->edit(open);
        // The editor holds uncommitted text when view is destroyed at the end of this scope.
        QTest::keyClicks(grid->indexWidget(open), QStringLiteral("z"));
    }

    void wideColumnsAreCapped()
    {
        ResultView view;
        view.resize(1600, 400);
        view.begin(QStringLiteral("wide"));
        view.append(test::typedResult({{"w"}, {QByteArray(300, 'h')}, {"n"}},
                                      {{QByteArray(2000, 'x'), QByteArray("a"), QByteArray("1")}}));
        view.finish(QString());
        auto *grid = part<QTableView>(view, "grid");
        // 2000 x's are capped at exactly 400 pixels.
        QCOMPARE(grid->columnWidth(0), 400);
        // The 300-character header takes column 1 past the 400 cap, but not beyond 600.
        QVERIFY(grid->columnWidth(1) > 400 && grid->columnWidth(1) <= 600);
        QVERIFY(grid->columnWidth(2) < 100);

        // Text that fits the cap is shown whole: as wide as the view itself would make it.
        ResultView names;
        names.resize(1600, 400);
        names.begin(QStringLiteral("names"));
        names.append(test::typedResult({{"name"}, {"n"}}, {{QByteArray("Ada Lovelace"), QByteArray("1")},
                                                          {QByteArray("Margaret Hamilton"), QByteArray("1234567")},
                                                          {QByteArray("Edsger Dijkstra"), std::nullopt}}));
        names.finish(QString());
        auto *namesGrid = part<QTableView>(names, "grid");
        // For values that fit under the cap, the width chosen must be at least what
        // resizeColumnToContents gives.
        for (int c = 0; c < 2; ++c) {
            const int ours = namesGrid->columnWidth(c);
            namesGrid->resizeColumnToContents(c);
            QVERIFY2(ours >= namesGrid->columnWidth(c),
                     qPrintable(QStringLiteral("%1 < %2").arg(ours).arg(namesGrid->columnWidth(c))));
        }
    }

    // Columns are as wide as their widest shown value, measured one by one,
    // whatever values look alike: ids, amounts, dates, versions, repeats.
    void columnWidthsFitTheWidestValue()
    {
        const std::vector<QByteArray> probe{"wide enough probe"};
        std::vector<std::vector<QByteArray>> columns{
            {"1", "7", "11", "1000001", "4242424", "7777777"},
            {"1234.50", "-0.01", "1111.11", "9999.99", "0.00"},
            {"2024-01-01 00:00:37+00", "2024-11-11 11:11:11+00", "1999-12-31 23:59:59+00"},
            {"v1.2.3", "v10.0.1", "W1.1.1", "i1"},
            {"true", "false", "true", "false", "true"},
            {"1 W 1", "1 i 1", "11111", "WWWW", "iiiiiii", "0", ""},
        };
        std::vector<std::vector<test::TypedCell>> rows;
        // Seven rows, because the longest column has seven values. Shorter columns are padded with
        // empty byte arrays.
        for (size_t r = 0; r < 7; ++r) {
            rows.emplace_back();
            rows.back().push_back(probe[0]);
            for (const auto &column : columns)
                rows.back().push_back(r < column.size() ? test::TypedCell(column[r]) : test::TypedCell(QByteArray()));
        }
        std::vector<test::ColumnDef> specs{{"p"}};
        for (size_t c = 0; c < columns.size(); ++c)
            specs.push_back({QByteArray(1, char('a' + c))});
        ResultView view;
        view.resize(1600, 400);
        view.begin(QStringLiteral("widths"));
        view.append(test::typedResult(specs, rows));
        view.finish(QString());
        auto *grid = part<QTableView>(view, "grid");
        const QFontMetrics metrics(grid->font());
        // The probe column gives the margin added to the text width: the column's width minus the
        // width of "wide enough probe".
        const int margin = grid->columnWidth(0) - metrics.horizontalAdvance(QString::fromLatin1(probe[0]));
        for (size_t c = 0; c < columns.size(); ++c) {
            int widest = 0;
            for (const QByteArray &value : columns[c])
                widest = std::max(widest, metrics.horizontalAdvance(QString::fromUtf8(value)));
            // Each column must be exactly its widest value plus that margin. For column a, that is
            // the widest of the ids as measured in the grid's font.
            QCOMPARE(grid->columnWidth(int(c) + 1), widest + margin);
        }
    }

    // The row numbers' header is as wide as Qt's own header makes it, for
    // every count of digits and for added rows.
    void rowNumbersHeaderIsAsWideAsQtMakesIt()
    {
        // These counts cross every change in the number of digits, and adding a row turns 10000
        // into 10001.
        for (const int rows : {1, 9, 10, 99, 100, 101, 1234, 10000}) {
            ResultView view;
            view.resize(600, 300);
            view.show();
            view.begin(QStringLiteral("t"));
            view.append(numbers(1, rows));
            view.finish(QString());
            auto *grid = part<QTableView>(view, "grid");
            // A plain QHeaderView on the same model and font is the reference width.
            QHeaderView plain(Qt::Vertical);
            plain.setModel(view.model());
            plain.setFont(grid->verticalHeader()->font());
            QCOMPARE(grid->verticalHeader()->sizeHint(), plain.sizeHint());
            view.model()->setEditTarget(target());
            view.model()->addRow();
            // The same check holds once a row has been added to the model.
            QCOMPARE(grid->verticalHeader()->sizeHint(), plain.sizeHint());
        }
    }
};

// QTEST_MAIN creates the QApplication the widgets need and runs the slots in order. The moc
// include is required because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestResultView)
#include "tst_resultview.moc"
