// Styling cost of the SQL editor on a long script: the first full pass, and
// the restyle after one keystroke near the top of the document.

#include "editor/SqlEditor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPalette>

#include <algorithm>
#include <cstdio>
#include <vector>

using tellmora::SqlEditor;
using Sci = QsciScintillaBase;

namespace {

QByteArray script(int lines)
{
    static const char *const block[] = {
        "-- report of the day",
        "SELECT o.id, o.created_at, c.name AS customer, sum(l.amount) AS total",
        "  FROM orders o JOIN customers c ON c.id = o.customer_id",
        "  JOIN order_lines l ON l.order_id = o.id",
        " WHERE o.created_at >= now() - interval '7 days' AND c.region = 'EU'",
        " GROUP BY o.id, o.created_at, c.name ORDER BY total DESC LIMIT 100;",
        "CREATE OR REPLACE FUNCTION bump(p_id int) RETURNS int AS $$",
        "BEGIN",
        "  UPDATE counters SET n = n + 1 WHERE id = p_id;",
        "  IF NOT FOUND THEN",
        "    INSERT INTO counters (id, n) VALUES (p_id, 1);",
        "  END IF;",
        "  RETURN (SELECT n FROM counters WHERE id = p_id);",
        "END;",
        "$$ LANGUAGE plpgsql;",
        "/* a block comment",
        "   over two lines */ INSERT INTO log (msg) VALUES ($q$it's done$q$);",
        "\\echo :'name'",
        "",
    };
    QByteArray text;
    const int blockLines = int(std::size(block));
    for (int i = 0; i < lines; ++i) {
        text += block[i % blockLines];
        if (i + 1 < lines)
            text += '\n';
    }
    return text;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(double(values.size()) * p))];
}

struct Figures
{
    double full = 0;
    double median = 0; // insert + restyle
    double p99 = 0;
    double worst = 0;
    double styleMedian = 0; // restyle only
    double styleP99 = 0;
    double styleWorst = 0;
    double palette = 0; // a switch to another palette and its first screen
};

// Styles everything Scintilla would ask for when the first screen is painted.
void styleScreen(SqlEditor &editor, int screenLines)
{
    const long end = editor.SendScintilla(Sci::SCI_GETLINEENDPOSITION, static_cast<unsigned long>(screenLines));
    editor.SendScintilla(Sci::SCI_COLOURISE, static_cast<unsigned long>(editor.SendScintilla(Sci::SCI_GETENDSTYLED)), end);
}

Figures measure(int lines, int keystrokes)
{
    SqlEditor editor;
    editor.resize(1000, 800);
    const QByteArray text = script(lines);
    editor.SendScintilla(Sci::SCI_SETTEXT, text.constData());

    Figures figures;
    QElapsedTimer timer;
    timer.start();
    editor.SendScintilla(Sci::SCI_COLOURISE, 0UL, -1L);
    figures.full = double(timer.nsecsElapsed()) / 1e6;

    // Type into line 3 and remove what was typed, as a user would, each
    // keystroke followed by the styling of the visible first screen.
    const int screenLines = 50;
    std::vector<double> times;
    std::vector<double> styleTimes;
    const long at = editor.SendScintilla(Sci::SCI_POSITIONFROMLINE, 3UL) + 10;
    for (int i = 0; i < keystrokes; ++i) {
        const bool typing = (i / 20) % 2 == 0;
        timer.restart();
        if (typing)
            editor.SendScintilla(Sci::SCI_INSERTTEXT, static_cast<unsigned long>(at + i % 20), "x");
        else
            editor.SendScintilla(Sci::SCI_DELETERANGE, static_cast<unsigned long>(at + 19 - i % 20), 1L);
        const qint64 edited = timer.nsecsElapsed();
        styleScreen(editor, screenLines);
        const qint64 done = timer.nsecsElapsed();
        times.push_back(double(done) / 1e6);
        styleTimes.push_back(double(done - edited) / 1e6);
    }
    figures.median = percentile(times, 0.5);
    figures.p99 = percentile(times, 0.99);
    figures.worst = *std::max_element(times.begin(), times.end());
    figures.styleMedian = percentile(styleTimes, 0.5);
    figures.styleP99 = percentile(styleTimes, 0.99);
    figures.styleWorst = *std::max_element(styleTimes.begin(), styleTimes.end());

    // A palette switch on the shown editor, up to its repaint.
    editor.show();
    QApplication::processEvents();
    QPalette dark;
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::Text, QColor(220, 220, 220));
    const QPalette light = QApplication::palette();
    timer.restart();
    QApplication::setPalette(dark);
    QApplication::processEvents();
    editor.repaint();
    figures.palette = double(timer.nsecsElapsed()) / 1e6;
    if (editor.SendScintilla(Sci::SCI_STYLEGETBACK, 2UL) != 0x1e1e1e)
        std::printf("the palette switch did not reach the editor\n");
    QApplication::setPalette(light);
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // Keystroke: the edit and the restyle of the first screen; restyle: the latter alone.
    std::printf("%-7s %10s %30s %30s %13s\n", "lines", "full (ms)", "keystroke med/p99/max (ms)",
                "restyle med/p99/max (ms)", "palette (ms)");
    for (const int lines : {5000, 50000}) {
        const Figures f = measure(lines, 2000);
        std::printf("%-7d %10.2f %12.3f / %6.3f / %6.3f %12.3f / %6.3f / %6.3f %13.2f\n", lines, f.full, f.median,
                    f.p99, f.worst, f.styleMedian, f.styleP99, f.styleWorst, f.palette);
    }
    return 0;
}
