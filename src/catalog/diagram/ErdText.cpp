/*
 * Writes an ErdGraph as Graphviz DOT or as a Mermaid erDiagram. Every name first goes through
 * printableText, then through escaping specific to each format: backslash and quote escapes and
 * HTML entities for DOT, Mermaid's #code; entities and token rewriting for Mermaid. Tables and
 * keys are written in graph order. A key whose ends are not both nodes is skipped. Both writers
 * append to one QString and do not change the graph.
 */
#include "catalog/diagram/ErdText.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace tellmora::catalog {

namespace {

// Backslashes are doubled before quotes are escaped, so the backslash added before a quote is not
// doubled too. Example: a"b becomes "a\"b".
QString dotQuoted(const QString &text)
{
    QString out = printableText(text);
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    out.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// For Graphviz's HTML-like labels: toHtmlEscaped turns <, >, & and " into entities.
QString htmlText(const QString &text)
{
    return printableText(text).toHtmlEscaped();
}

// The node id is t followed by the oid, and the tooltip always holds the qualified name. The focus
// table gets a double border and a blue header. Inside a schema cluster the header shows only the
// table name, because the cluster label carries the schema. Each column row gets port c<index>,
// which dotEndpoint refers to. Every listed column is written, whatever maxColumns is.
void dotTableNode(QString &out, const ErdGraph &graph, bool manySchemas, const ErdNode &table,
                  const QString &indent)
{
    const bool focus = table.oid == graph.focus;
    out += indent + QStringLiteral("t%1 [tooltip=").arg(table.oid) + dotQuoted(qualifiedName(table))
           + QStringLiteral(", label=");
    out += QStringLiteral("<<TABLE BORDER=\"%1\" CELLBORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"4\">\n")
               .arg(focus ? 2 : 1);
    out += QStringLiteral("    <TR><TD COLSPAN=\"2\" BGCOLOR=\"%1\"><B>%2</B></TD></TR>\n")
               .arg(focus ? QStringLiteral("#c6dbef") : QStringLiteral("#ececec"),
                    htmlText(manySchemas ? table.name : qualifiedName(table)));
    for (size_t k = 0; k < table.columns.size(); ++k) {
        const ErdColumn &c = table.columns[k];
        QString name = htmlText(c.name);
        if (c.foreignKey)
            name = QStringLiteral("<I>%1</I>").arg(name);
        if (c.primaryKey)
            name = QStringLiteral("<B>%1</B>").arg(name);
        out += QStringLiteral("    <TR><TD ALIGN=\"LEFT\" PORT=\"c%1\">%2</TD><TD ALIGN=\"RIGHT\">"
                              "<FONT COLOR=\"#666666\">%3</FONT></TD></TR>\n")
                   .arg(QString::number(k), name, htmlText(c.type));
    }
    if (table.omittedColumns > 0) {
        out += QStringLiteral("    <TR><TD COLSPAN=\"2\" ALIGN=\"LEFT\"><FONT COLOR=\"#666666\">"
                              "<I>+ %1 %2</I></FONT></TD></TR>\n")
                   .arg(QString::number(table.omittedColumns),
                        table.omittedColumns == 1 ? QStringLiteral("column") : QStringLiteral("columns"));
    }
    out += QStringLiteral("</TABLE>>];\n");
}

// The line attaches to the port of the first listed column named like the key's first column.
// Example: fromColumns {"customer_id"} with customer_id at index 1 of oid 42 gives "t42:c1". With
// no table, no columns or no match, the bare node id is used.
QString dotEndpoint(const ErdGraph &graph, quint32 oid, const QStringList &columns)
{
    const QString id = QStringLiteral("t%1").arg(oid);
    const ErdNode *table = graph.node(oid);
    if (!table || columns.isEmpty())
        return id;
    for (size_t k = 0; k < table->columns.size(); ++k) {
        if (table->columns[k].name == columns.front())
            return id + QStringLiteral(":c%1").arg(k);
    }
    return id;
}

// Quotes become #quot; because Mermaid ends a quoted text at a quote.
QString mermaidQuoted(const QString &text)
{
    QString out = printableText(text);
    out.replace(QLatin1Char('"'), QLatin1String("#quot;"));
    // Mermaid takes any line holding "direction", blanks and TB, BT, LR or RL
    // for a direction statement, quotes or not: the blank becomes its code.
    const QLatin1String word("direction");
    // The search restarts one unit after each hit, so overlapping occurrences are still found. The
    // character following "direction", when it is whitespace or U+FEFF, becomes its decimal code.
    // Example: "direction LR" becomes "direction#32;LR".
    for (qsizetype at = out.indexOf(word, 0, Qt::CaseInsensitive); at >= 0;
         at = out.indexOf(word, at + 1, Qt::CaseInsensitive)) {
        const qsizetype blank = at + word.size();
        if (blank < out.size() && (out.at(blank).isSpace() || out.at(blank).unicode() == 0xFEFF))
            out.replace(blank, 1, QStringLiteral("#%1;").arg(out.at(blank).unicode()));
    }
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// Mermaid reads the entity title only when it holds no "%" and no backslash;
// its entity codes stand in for them.
QString mermaidTitle(const QString &text)
{
    // The replacements run after mermaidQuoted, whose #quot; holds neither character, and the
    // added #37; and #92; hold neither either.
    QString out = mermaidQuoted(text);
    out.replace(QLatin1Char('%'), QLatin1String("#37;"));
    out.replace(QLatin1Char('\\'), QLatin1String("#92;"));
    return out;
}

// Column types and names become single tokens: any character outside letters, digits, _, -,
// brackets and parentheses becomes _. An underscore is put in front when the token is empty,
// starts with anything but _ or an ASCII letter, or starts with a key word. Examples: "character
// varying(20)" becomes "character_varying(20)", "2nd" becomes "_2nd" and "fk-id" becomes "_fk-id".
QString mermaidToken(const QString &text)
{
    static const QRegularExpression other(QStringLiteral("[^A-Za-z0-9_\\-\\[\\]()]"));
    // Mermaid takes PK, FK or UK in any letter case, standing alone or before a
    // hyphen, bracket or parenthesis, for a key mark, never for a type or name.
    static const QRegularExpression keyWord(QStringLiteral("^(PK|FK|UK)([^A-Za-z0-9_]|$)"),
                                            QRegularExpression::CaseInsensitiveOption);
    // printableText first: the expression matches nothing in ill-formed UTF-16.
    QString out = printableText(text);
    out.replace(other, QStringLiteral("_"));
    if (out.isEmpty() || !(out.front() == QLatin1Char('_') || (out.front().unicode() < 128 && out.front().isLetter()))
        || keyWord.match(out).hasMatch())
        out.prepend(QLatin1Char('_'));
    return out;
}

QString mermaidIdentifier(const QString &qualified)
{
    static const QRegularExpression other(QStringLiteral("[^A-Za-z0-9_]"));
    QString out = printableText(qualified);
    out.replace(other, QStringLiteral("_"));
    if (out.isEmpty() || out.front().isDigit())
        out.prepend(QLatin1Char('_'));
    return out;
}

} // namespace

// Schemas are collected in order of first appearance, compared case-sensitively. Two or more
// schemas give one dashed cluster each. Each cluster scans all nodes, so the work grows with
// schemas times tables.
QString erdToDot(const ErdGraph &graph)
{
    QStringList schemas;
    for (const ErdNode &n : graph.nodes) {
        if (!schemas.contains(n.schema, Qt::CaseSensitive))
            schemas.append(n.schema);
    }
    const bool manySchemas = schemas.size() >= 2;

    QString out;
    out += QStringLiteral("digraph erd {\n");
    // rankdir=BT lays the ranks out from the bottom upwards.
    out += QStringLiteral("    graph [rankdir=BT, nodesep=0.5, ranksep=0.8, fontname=\"Helvetica\", fontsize=11];\n");
    out += QStringLiteral("    node [shape=plaintext, fontname=\"Helvetica\", fontsize=10];\n");
    out += QStringLiteral("    edge [dir=both, color=\"#666666\", arrowsize=0.9];\n");
    if (manySchemas) {
        for (qsizetype i = 0; i < schemas.size(); ++i) {
            out += QStringLiteral("\n    subgraph cluster_%1 {\n").arg(i);
            out += QStringLiteral("        label=%1; style=dashed; color=\"#999999\";\n").arg(dotQuoted(schemas[i]));
            for (const ErdNode &n : graph.nodes) {
                if (n.schema == schemas[i])
                    dotTableNode(out, graph, true, n, QStringLiteral("        "));
            }
            out += QStringLiteral("    }\n");
        }
    } else {
        out += QLatin1Char('\n');
        for (const ErdNode &n : graph.nodes)
            dotTableNode(out, graph, false, n, QStringLiteral("    "));
    }
    out += QLatin1Char('\n');
    for (const ErdEdge &e : graph.edges) {
        // The same rule as in erdToMermaid: a key is written only when both of its tables are
        // nodes.
        if (!graph.node(e.fromOid) || !graph.node(e.toOid))
            continue;
        // With dir=both, the tail at the referencing table draws crow's foot and ring. The head at
        // the referenced table is a double bar for a mandatory key, or a bar and ring otherwise.
        out += QStringLiteral("    %1 -> %2 [arrowtail=crowodot, arrowhead=%3, tooltip=%4];\n")
                   .arg(dotEndpoint(graph, e.fromOid, e.fromColumns), dotEndpoint(graph, e.toOid, e.toColumns),
                        e.mandatory ? QStringLiteral("teetee") : QStringLiteral("teeodot"), dotQuoted(e.name));
    }
    out += QStringLiteral("}\n");
    return out;
}

// Ids come from the qualified name. An id already used gets "_<oid>" appended, so two tables whose
// names collapse to one id both stay in the text.
QString erdToMermaid(const ErdGraph &graph)
{
    QSet<QString> used;
    QHash<quint32, QString> ids;
    for (const ErdNode &n : graph.nodes) {
        QString id = mermaidIdentifier(qualifiedName(n));
        if (used.contains(id))
            id += QStringLiteral("_%1").arg(n.oid);
        used.insert(id);
        ids.insert(n.oid, id);
    }

    QString out = QStringLiteral("erDiagram\n");
    for (const ErdNode &n : graph.nodes) {
        // The entity is written as id[title]; the quoted title keeps the real qualified name.
        out += QStringLiteral("    %1[%2] {\n").arg(ids.value(n.oid), mermaidTitle(qualifiedName(n)));
        for (const ErdColumn &c : n.columns) {
            const QString type = mermaidToken(c.type);
            const QString name = mermaidToken(c.name);
            out += QStringLiteral("        %1 %2").arg(type, name);
            QStringList keys;
            if (c.primaryKey)
                keys << QStringLiteral("PK");
            if (c.foreignKey)
                keys << QStringLiteral("FK");
            if (!keys.isEmpty())
                out += QLatin1Char(' ') + keys.join(QStringLiteral(", "));
            // When either token differs from the text it came from, the original "name type" is
            // written as the attribute's quoted comment, so nothing is lost.
            if (type != c.type || name != c.name)
                out += QLatin1Char(' ') + mermaidQuoted(c.name + QLatin1Char(' ') + c.type);
            out += QLatin1Char('\n');
        }
        out += QStringLiteral("    }\n");
    }
    for (const ErdEdge &e : graph.edges) {
        const auto from = ids.constFind(e.fromOid);
        const auto to = ids.constFind(e.toOid);
        if (from == ids.cend() || to == ids.cend())
            continue;
        // Written from the referenced to the referencing entity: exactly one (||) when mandatory,
        // zero or one (|o) otherwise, against zero or more ({ on the referencing side).
        out += QStringLiteral("    %1 %2--o{ %3 : %4\n")
                   .arg(*to, e.mandatory ? QStringLiteral("||") : QStringLiteral("|o"), *from, mermaidQuoted(e.name));
    }
    return out;
}

} // namespace tellmora::catalog
