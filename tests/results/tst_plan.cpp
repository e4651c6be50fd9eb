/*
 * Tests EXPLAIN plan handling: parsing JSON with parsePlan, rendering it with planText, showing it
 * through PlanModel, and showing it in the PlanView widget. Captured plans from the test data
 * directory are parsed, rendered and compared with stored text files, then loaded into a model
 * watched by QAbstractItemModelTester. Small inline JSON nodes check the operation and object
 * labels, cost shares, detail lines and parse errors. The model test checks colours, share
 * formatting and headers. The view test walks the summary label, the hidden columns, the text tab
 * and the error message.
 */
#include "catalog/plan/Plan.h"
#include "results/PlanView.h"
#include "results/ResultTextView.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QTabBar>
#include <QTreeView>
#include <QtTest>

using namespace tellmora;
using namespace tellmora::catalog;

namespace {

// Reads a file from the plan test data directory. If the file cannot be opened, it only warns, and
// the read then yields no data, so the failure shows up in the parse or comparison that follows.
QByteArray readData(const QString &name)
{
    QFile file(QStringLiteral(TELLMORA_TEST_DATA "/plan/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qWarning("missing %s", qPrintable(file.fileName()));
    return file.readAll();
}

// Wraps a single node object the way EXPLAIN's JSON output nests it, as an array holding an object
// with a "Plan" key. A parse failure falls back to a default Plan's root, so the field comparisons
// then fail.
PlanNode node(const QByteArray &json)
{
    return parsePlan("[{\"Plan\": " + json + "}]", nullptr).value_or(Plan()).root;
}

} // namespace

class TestPlan : public QObject
{
    Q_OBJECT

private slots:
    void capturedPlansAsText_data()
    {
        QTest::addColumn<QString>("name");
        // Each name needs both a .json capture and a .txt file holding the expected text.
        for (const char *name : {"hash", "merge", "nestloop", "initplan", "parallel", "never-executed"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void capturedPlansAsText()
    {
        QFETCH(QString, name);
        QString error;
        const std::optional<Plan> plan = parsePlan(readData(name + QStringLiteral(".json")), &error);
        QVERIFY2(plan, qPrintable(error));
        const QString text = planText(*plan);
        // Setting the environment variable rewrites the expected text from the current output. The
        // comparison below then reads back what was just written, so only the model checks still
        // test anything.
        if (qEnvironmentVariableIsSet("TELLMORA_WRITE_PLAN_TEXT")) {
            QFile out(QStringLiteral(TELLMORA_TEST_DATA "/plan/") + name + QStringLiteral(".txt"));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(text.toUtf8());
        }
        QCOMPARE(text, QString::fromUtf8(readData(name + QStringLiteral(".txt"))));

        PlanModel model;
        // The tester is attached before setPlan so that it checks every reset and insertion the
        // model reports, and it fails the test through QtTest.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setPlan(*plan);
        // The model has a single top-level row, the plan's root node, whose first column shows the
        // operation label.
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.index(0, 0).data().toString(), plan->root.operation);
        model.clear();
        QCOMPARE(model.rowCount(), 0);
    }

    void operations_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("object");
        // "Inner" is left out of the label, while other join types go before "Join" ("Hash Anti
        // Join"). A "Sorted" strategy is prefixed and "Plain" is not, and "Parallel Aware" adds
        // "Parallel". The object column shows the alias only when it differs from the relation,
        // qualifies it with the schema when one is given, and appends "using" and the index name.
        QTest::newRow("inner") << QByteArray(R"({"Node Type": "Hash Join", "Join Type": "Inner"})") << "Hash Join" << "";
        QTest::newRow("anti") << QByteArray(R"({"Node Type": "Hash Join", "Join Type": "Anti"})") << "Hash Anti Join"
                              << "";
        QTest::newRow("semi loop") << QByteArray(R"({"Node Type": "Nested Loop", "Join Type": "Semi"})")
                                   << "Nested Loop Semi Join" << "";
        QTest::newRow("sorted") << QByteArray(R"({"Node Type": "Aggregate", "Strategy": "Sorted"})")
                                << "Sorted Aggregate" << "";
        QTest::newRow("plain") << QByteArray(R"({"Node Type": "Aggregate", "Strategy": "Plain"})") << "Aggregate"
                               << "";
        QTest::newRow("parallel") << QByteArray(R"({"Node Type": "Seq Scan", "Parallel Aware": true,
                                     "Relation Name": "t", "Alias": "t"})")
                                  << "Parallel Seq Scan" << "t";
        QTest::newRow("alias") << QByteArray(R"({"Node Type": "Seq Scan", "Relation Name": "t", "Schema": "s",
                                  "Alias": "x"})")
                               << "Seq Scan" << "s.t x";
        QTest::newRow("index") << QByteArray(R"({"Node Type": "Index Scan", "Relation Name": "t", "Alias": "t",
                                  "Index Name": "t_pkey"})")
                               << "Index Scan" << "t using t_pkey";
        QTest::newRow("bitmap index") << QByteArray(R"({"Node Type": "Bitmap Index Scan", "Index Name": "i"})")
                                      << "Bitmap Index Scan" << "i";
        QTest::newRow("cte") << QByteArray(R"({"Node Type": "CTE Scan", "CTE Name": "c", "Alias": "c2"})")
                             << "CTE Scan" << "c c2";
    }
    void operations()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, operation);
        QFETCH(QString, object);
        const PlanNode n = node(json);
        QCOMPARE(n.operation, operation);
        QCOMPARE(n.object, object);
    }

    // Worked costs: the root totals 10 and its Outer children 4 and 30, so its own value is 10 −
    // 34 = −24, clamped to 0. The InitPlan child's 3 is not subtracted. Each share is a node's own
    // value over the root total: 4/10 = 0.4, 3/10 = 0.3, and 30/10 = 3, which is capped at 1.0.
    void sharesAndDetails()
    {
        // Children through InitPlan are not subtracted; a negative own value is 0.
        const std::optional<Plan> plan = parsePlan(R"J({"Plan": {"Node Type": "Result", "Total Cost": 10,
            "Filter": "(x > 1)", "Rows Removed by Filter": 0, "Sort Key": ["a", "b DESC"],
            "Plans": [{"Node Type": "Seq Scan", "Total Cost": 4, "Parent Relationship": "Outer"},
                      {"Node Type": "Seq Scan", "Total Cost": 3, "Parent Relationship": "InitPlan"},
                      {"Node Type": "Seq Scan", "Total Cost": 30, "Parent Relationship": "Outer",
                       "Rows Removed by Filter": 1234567}]}})J",
                                                    nullptr);
        QVERIFY(plan);
        // No "Actual" keys appear anywhere, so the plan counts as an estimate.
        QVERIFY(!plan->analyzed);
        QCOMPARE(plan->root.selfValue, 0.0);
        QCOMPARE(plan->root.share, 0.0);
        QCOMPARE(plan->root.children[0].share, 0.4);
        QCOMPARE(plan->root.children[1].share, 0.3);
        QCOMPARE(plan->root.children[2].share, 1.0);
        // A zero "Rows Removed by Filter" produces no detail line, and the Sort Key array is
        // joined with ", ".
        QCOMPARE(plan->root.details, (QStringList{"Filter: (x > 1)", "Sort Key: a, b DESC"}));
        // The large count is shown with six significant digits in exponent form rather than as the
        // full integer.
        QCOMPARE(plan->root.children[2].details, QStringList{"Rows Removed by Filter: 1.23457e+06"});
        QVERIFY(!plan->root.children[0].actualLoops);

        QString error;
        // Input that is not JSON and an empty array both fail, and the empty array reports its own
        // message. An empty Plan renders as an empty string.
        QVERIFY(!parsePlan("not json", &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!parsePlan("[]", &error));
        QCOMPARE(error, QStringLiteral("No plan in the output"));
        QCOMPARE(planText(Plan()), QString());
    }

    void modelColours()
    {
        // The root estimates 1 row but returns 500, and the first child estimates 5 but returns
        // 40. Only the root's rows cell gets a foreground colour. The second child never ran.
        const std::optional<Plan> plan = parsePlan(R"({"Plan": {"Node Type": "Limit", "Total Cost": 100,
            "Plan Rows": 1, "Actual Total Time": 1, "Actual Rows": 500, "Actual Loops": 1,
            "Plans": [{"Node Type": "Seq Scan", "Plan Rows": 5, "Total Cost": 1, "Actual Total Time": 0.94,
                       "Actual Rows": 40, "Actual Loops": 1},
                      {"Node Type": "Seq Scan", "Actual Loops": 0, "Actual Total Time": 0, "Actual Rows": 0}]}})",
                                                    nullptr);
        QVERIFY(plan);
        PlanModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setPlan(*plan);
        const QModelIndex root = model.index(0, 0);
        QCOMPARE(model.rowCount(root), 2);
        QCOMPARE(model.data(model.index(0, 3), Qt::ForegroundRole).value<QColor>(), QColor(200, 100, 0));
        const QModelIndex child = model.index(0, 3, root);
        QVERIFY(!model.data(child, Qt::ForegroundRole).isValid());
        // Shares 0.06 and 0.94 of the root's 1 ms; 0.05 or less has no colour.
        const QModelIndex rootShare = model.index(0, 7);
        // The root's own time is 1 − 0.94 − 0 = 0.06 ms, and 0.06 of the 1 ms total is shown with
        // one decimal as "6.0 %".
        QCOMPARE(rootShare.data().toString(), QStringLiteral("6.0 %"));
        QCOMPARE(rootShare.data(Qt::BackgroundRole).value<QColor>().alpha(), 49);
        // A node with zero loops still shows a time, formatted with three decimals.
        const QModelIndex never = model.index(1, 6, root);
        QCOMPARE(never.data().toString(), QStringLiteral("0.000"));
        QVERIFY(!model.index(1, 7, root).data(Qt::BackgroundRole).isValid());
        QCOMPARE(model.parent(child), model.index(0, 0));
        QCOMPARE(model.headerData(8, Qt::Horizontal).toString(), QStringLiteral("Details"));
        // The tooltip lists the node's raw JSON keys and values.
        QVERIFY(model.index(0, 0).data(Qt::ToolTipRole).toString().contains(QStringLiteral("Node Type: Limit")));
    }

    void view()
    {
        PlanView view;
        // findChild locates the view's inner widgets by type, so the view is expected to contain
        // each of these types.
        auto *summary = view.findChild<QLabel *>();
        auto *tree = view.findChild<QTreeView *>();
        auto *text = view.findChild<ResultTextView *>();
        auto *tabs = view.findChild<QTabBar *>();
        QVERIFY(summary && tree && text && tabs);
        QVERIFY(summary->text().startsWith(QStringLiteral("Explain a statement")));
        // The summary is plain text, so the markup passed to showMessage below appears literally
        // instead of being rendered.
        QCOMPARE(summary->textFormat(), Qt::PlainText);

        // Renaming the "Actual Loops" key turns the analysed capture into an estimate-only plan,
        // which shows that the analysed flag depends on that key.
        const std::optional<Plan> estimate = parsePlan(readData(QStringLiteral("hash.json")).replace(
                                                           "\"Actual Loops\"", "\"Not Loops\""),
                                                       nullptr);
        QVERIFY(estimate && !estimate->analyzed);
        view.setPlan(*estimate);
        QVERIFY(summary->text().startsWith(QStringLiteral("Estimated plan")));
        // Columns 4 to 6 are hidden for an estimate-only plan; after an analysed plan is set,
        // column 5 is shown again.
        QVERIFY(tree->isColumnHidden(4) && tree->isColumnHidden(5) && tree->isColumnHidden(6));

        const std::optional<Plan> analysed = parsePlan(readData(QStringLiteral("hash.json")), nullptr);
        view.setPlan(*analysed);
        QVERIFY(summary->text().startsWith(QStringLiteral("Executed and rolled back (sequence values it took and other "
                                                                 "non-transactional effects are kept) \u00b7 total cost ")));
        QVERIFY(summary->text().contains(QStringLiteral(" \u00b7 execution ")));
        QVERIFY(!tree->isColumnHidden(5));
        // The text tab shows the same rendering planText produces.
        QCOMPARE(text->text(), planText(*analysed));

        // Switching the tab bar to index 1 changes the view mode to Text.
        tabs->setCurrentIndex(1);
        QCOMPARE(view.viewMode(), PlanView::Text);
        // With the error flag set, the message is styled red and the tree's model is emptied,
        // while the selected tab is left alone.
        view.showMessage(QStringLiteral("<b>boom</b>"), true);
        QCOMPARE(summary->text(), QStringLiteral("<b>boom</b>"));
        QVERIFY(summary->styleSheet().contains(QStringLiteral("#c62828")));
        QCOMPARE(tree->model()->rowCount(), 0);
        QCOMPARE(view.viewMode(), PlanView::Text); // the mode stays as the user left it
        view.setViewMode(PlanView::Tree);
        // setViewMode moves the tab bar in turn, so the tabs and the mode stay in step both ways.
        QCOMPARE(tabs->currentIndex(), 0);
    }
};

QTEST_MAIN(TestPlan)
#include "tst_plan.moc"
