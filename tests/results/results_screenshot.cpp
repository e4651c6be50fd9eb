// Shows a result grid with edits, its record view, a plan and the export
// dialog, and saves each in the light and the dark palette (results-*.png)
// in the folder given as the only argument.

#include "../catalog/TypedResult.h"
#include "../support/Screenshot.h"

#include "catalog/plan/Plan.h"
#include "results/ExportDialog.h"
#include "results/PlanView.h"
#include "results/ResultPanel.h"
#include "results/ResultTextView.h"
#include "results/ResultView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTableView>
#include <QTest>

#include <cstdio>
#include <functional>

using namespace tellmora;
using test::TypedCell;

namespace {

// Grid rows alternate in a shade of their own; disabled text greys out.
QPalette darkPalette()
{
    QPalette p = test::darkPalette();
    p.setColor(QPalette::AlternateBase, QColor(38, 38, 40));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(130, 130, 130));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(130, 130, 130));
    return p;
}

pg::Result sampleRows()
{
    const std::vector<const char *> names{"Ada Lovelace", "Grace Hopper", "Edsger Dijkstra", "Barbara Liskov",
                                          "Donald Knuth", "Frances Allen", "Ken Thompson", "Margaret Hamilton"};
    std::vector<std::vector<TypedCell>> rows;
    for (int i = 0; i < int(names.size()); ++i)
        rows.push_back({QByteArray::number(i + 1), QByteArray(names[size_t(i)]),
                        i == 3 ? TypedCell() : QByteArray::number(1234.5 * (i + 1), 'f', 2),
                        QByteArray(i % 3 == 0 ? "t" : "f"),
                        i == 5 ? QByteArray("two\nlines") : QByteArray("2024-0") + QByteArray::number(i + 1) + "-15"});
    return test::typedResult({{"id", 23, 900, 1}, {"name", 25, 900, 2}, {"balance", 1700, 900, 3},
                              {"active", 16, 900, 4}, {"note", 25, 900, 5}},
                             rows);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QPalette light = test::useFusion();

    ResultPanel panel;
    panel.resize(1000, 420);
    ResultView &view = *panel.resultView();
    view.begin(QStringLiteral("SELECT * FROM customers"));
    view.append(sampleRows());
    view.finish(QStringLiteral("8 rows, 3 ms"));
    catalog::EditTarget target;
    target.schema = QStringLiteral("public");
    target.table = QStringLiteral("customers");
    target.columnNames = {"id", "name", "balance", "active", "note"};
    target.readOnly = {false, false, false, false, false};
    target.keyColumns = {0};
    view.model()->setEditTarget(target);
    view.model()->setValue(1, 1, QByteArray("Grace B. Hopper"));
    view.model()->toggleDeleted({6});
    const int added = view.model()->addRow();
    view.model()->setValue(added, 1, QByteArray("Alan Kay"));
    panel.log(QStringLiteral("SELECT * FROM customers: 8 rows, 3 ms"), false);
    panel.show();
    if (!tellmora::test::waitForExposed(&panel))
        return 1;
    view.findChild<QTableView *>(QStringLiteral("grid"))->setCurrentIndex(view.model()->index(1, 1));

    QFile planFile(QStringLiteral(TELLMORA_TEST_DATA "/plan/hash.json"));
    planFile.open(QIODevice::ReadOnly);
    const std::optional<catalog::Plan> plan = catalog::parsePlan(planFile.readAll(), nullptr);
    if (plan)
        panel.planView()->setPlan(*plan);

    ExportDialog dialog({9, 2, true}, QStringLiteral("public.customers"), nullptr);
    dialog.show();

    const std::vector<std::pair<const char *, std::function<QWidget &()>>> shots{
        {"grid", [&]() -> QWidget & { panel.showResults(); view.setViewMode(ResultView::Grid); return panel; }},
        {"record", [&]() -> QWidget & { view.setViewMode(ResultView::Record); return panel; }},
        {"text", [&]() -> QWidget & {
             view.setViewMode(ResultView::Text);
             auto *text = view.findChild<ResultTextView *>(QStringLiteral("textView"));
             (void)test::waitUntil([text] { return !text->isLoading(); });
             return panel;
         }},
        {"plan", [&]() -> QWidget & { panel.showPlan(); return panel; }},
        {"export", [&]() -> QWidget & { return dialog; }},
    };
    for (const auto &[palette, name] : {std::pair{&light, "light"}, std::pair{static_cast<const QPalette *>(nullptr), "dark"}}) {
        QApplication::setPalette(palette ? *palette : darkPalette());
        for (const auto &[shot, show] : shots) {
            QWidget &w = show();
            if (!test::saveWidget(w, out.filePath(QStringLiteral("results-%1-%2.png").arg(QLatin1String(shot), QLatin1String(name)))))
                return 1;
        }
    }
    return 0;
}
