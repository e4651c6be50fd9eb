// Shows the SQL editor with a small script and saves it as editor-light.png
// and editor-dark.png in the folder given as the only argument.

#include "editor/SqlEditor.h"

#include "../support/Screenshot.h"

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include <cstdio>

namespace {

// The script mixes psql meta-commands, a dollar-quoted PL/pgSQL body and a COPY with tab-separated
// data ended by \. line. It also has a \; chain and assorted literals, so one picture shows many
// lexer styles.
const char *const script = R"(-- Daily totals per customer
\set region 'EU'
SELECT c.name, o.created_at::date AS day, sum(l.amount) AS total
  FROM orders o
  JOIN customers c ON c.id = o.customer_id
  JOIN order_lines l ON l.order_id = o.id
 WHERE c.region = :'region' AND o.status <> 'void'
 GROUP BY 1, 2
 ORDER BY total DESC
 LIMIT 100;

CREATE OR REPLACE FUNCTION bump_counter(p_id int, p_step numeric DEFAULT 1.5)
RETURNS bigint AS $body$
DECLARE
  v_total bigint;
BEGIN
  /* one row per counter */
  UPDATE counters SET n = n + p_step WHERE id = p_id RETURNING n INTO v_total;
  IF NOT FOUND THEN
    INSERT INTO counters (id, n) VALUES (p_id, p_step) RETURNING n INTO v_total;
  END IF;
  RETURN v_total;
END;
$body$ LANGUAGE plpgsql;

CREATE FUNCTION is_on() RETURNS bool LANGUAGE sql AS $$SELECT true$$;

COPY counters (id, n) FROM STDIN;
1	10
2	20
\.
SELECT count(*) FROM counters \; SELECT max(n) FROM counters;
SELECT "Mixed Case", $$dollar text$$, E'esc\'aped', 0x1F, $1 FROM t WHERE x ~ '^a' ;
)";

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QApplication::setPalette(tellmora::test::useFusion());

    tellmora::SqlEditor editor;
    editor.resize(1000, 760);
    editor.setText(QString::fromUtf8(script));
    editor.show();
    if (!tellmora::test::waitForExposed(&editor))
        return 1;
    // The offsets below come from these UTF-8 bytes, which are the positions setCursorPosition and
    // markError take.
    const QByteArray bytes = editor.utf8Text();
    // Puts the caret inside the PL/pgSQL body, at the start of IF NOT FOUND.
    editor.setCursorPosition(qint64(bytes.indexOf("IF NOT FOUND")));
    // This string occurs only in the INSERT; the COPY line reads "counters (id, n) FROM". So the
    // error mark starts at the INSERT's table name.
    editor.markError(bytes.indexOf("counters (id, n) VALUES"), QStringLiteral("relation does not exist"));

    // The wait lets the statement mark timer fire and the editor repaint.
    if (!tellmora::test::saveWidget(editor, out.filePath(QStringLiteral("editor-light.png"))))
        return 1;
    // The same shown editor repaints under the dark palette before the second save.
    QApplication::setPalette(tellmora::test::darkPalette());
    if (!tellmora::test::saveWidget(editor, out.filePath(QStringLiteral("editor-dark.png"))))
        return 1;
    return 0;
}
