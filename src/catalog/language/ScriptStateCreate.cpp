// ScriptState: the effects of CREATE (tables with their columns, schemas with
// their elements, functions the script may call later) and of WITH ... INTO.

#include "catalog/language/ScriptState.h"

#include "catalog/language/ScriptStatePrivate.h"
#include "sql/Bytes.h"

#include <array>

namespace tellmora::catalog {

using namespace scriptstate;

namespace {

// The elements of CREATE SCHEMA name CREATE TABLE ... CREATE VIEW ...: each
// from its CREATE to the next element.
struct SchemaElement
{
    QString name;   // of a table, view or sequence; empty for the rest
    bool table = false;
    qsizetype start = 0;
    qsizetype end = 0;
};

struct SchemaElements
{
    QString schema;
    std::vector<SchemaElement> elements;
};

SchemaElements schemaElements(QByteArrayView statement)
{
    SchemaElements result;
    if (!ScriptState::mayCreateSchema(statement))
        return result;
    const Tokens t = scope::makeTokens(statement);
    if (!isWordAt(t, 1, "schema"))
        return result;
    int k = 2;
    if (isWordAt(t, k, "if"))
        return result; // takes no elements
    if (isWordAt(t, k, "authorization")) {
        if (!isNameAt(t, k + 1))
            return result;
        result.schema = normalizeAt(t, k + 1);
        k += 2;
    } else {
        if (!isNameAt(t, k))
            return result;
        result.schema = normalizeAt(t, k);
        ++k;
        if (isWordAt(t, k, "authorization"))
            k += 2;
    }
    int depth = 0;
    for (int i = k; i < t.count(); ++i) {
        depth += isMarkAt(t, i, '(') ? 1 : isMarkAt(t, i, ')') ? -1 : 0;
        if (depth != 0 || !(isWordAt(t, i, "create") || isWordAt(t, i, "grant")))
            continue;
        const qsizetype start = t.tokens[size_t(i)].start;
        if (!result.elements.empty())
            result.elements.back().end = start;
        SchemaElement element;
        element.start = start;
        element.end = t.size;
        int j = i + 1;
        while (isWordAt(t, j, "or") || isWordAt(t, j, "replace") || isWordAt(t, j, "temp")
               || isWordAt(t, j, "temporary") || isWordAt(t, j, "unlogged") || isWordAt(t, j, "recursive"))
            ++j;
        if (isWordAt(t, i, "create")
            && (isWordAt(t, j, "table") || isWordAt(t, j, "view") || isWordAt(t, j, "sequence"))) {
            element.table = isWordAt(t, j, "table");
            ++j;
            if (isWordAt(t, j, "if"))
                j += 3;
            while (isNameAt(t, j) && isMarkAt(t, j + 1, '.'))
                j += 2;
            if (isNameAt(t, j))
                element.name = normalizeAt(t, j);
        }
        result.elements.push_back(std::move(element));
    }
    return result;
}

// Words after which a column definition's type has ended.
constexpr std::array<const char *, 14> columnConstraintWords = {
    "constraint", "not", "null", "default", "primary", "unique", "check", "references",
    "collate", "generated", "compression", "storage", "deferrable", "initially",
};

} // namespace

namespace scriptstate {

QString typeText(const Tokens &t, int k, int end)
{
    QString text;
    bool lastWord = false;
    for (int i = k; i < end; ++i) {
        if (isMarkAt(t, i, ',') && i == k)
            break;
        bool stop = false;
        for (const char *word : columnConstraintWords)
            stop = stop || isWordAt(t, i, word);
        if (stop)
            break;
        const TokenKind kind = t.tokens[size_t(i)].kind;
        const bool word = kind == TokenKind::Keyword || kind == TokenKind::Identifier
            || kind == TokenKind::QuotedIdentifier || kind == TokenKind::Number;
        QString part = QString::fromUtf8(t.text(i));
        if (kind == TokenKind::Keyword || kind == TokenKind::Identifier)
            part = part.toLower();
        if (word && lastWord)
            text += QLatin1Char(' ');
        text += part;
        lastWord = word;
    }
    if (const QString name = scope::serverTypeName(text); name != text)
        return name;
    for (const char *prefix : {"varchar(", "decimal(", "char("}) {
        if (text.startsWith(QLatin1String(prefix))) {
            const QString base =
                scope::serverTypeName(QString::fromLatin1(prefix).chopped(1)).section(QLatin1Char('('), 0, 0);
            return base + text.mid(qsizetype(qstrlen(prefix)) - 1);
        }
    }
    return text;
}

} // namespace scriptstate

ScriptState::CreateOutcome ScriptState::readCreateTable(QByteArrayView statement, const QString &createdName,
                                                       const QString &pathSchema, bool mayExistUnseen,
                                                       Snapshot::Relation &created) const
{
    const Tokens t = scope::makeTokens(statement);
    int k = 1;
    bool temporary = false;
    while (isWordAt(t, k, "global") || isWordAt(t, k, "local") || isWordAt(t, k, "temp")
           || isWordAt(t, k, "temporary") || isWordAt(t, k, "unlogged")) {
        temporary = temporary || isWordAt(t, k, "temp") || isWordAt(t, k, "temporary");
        ++k;
    }
    if (!isWordAt(t, k, "table"))
        return CreateOutcome::Unknown;
    ++k;
    const bool ifNotExists = isWordAt(t, k, "if") && isWordAt(t, k + 1, "not") && isWordAt(t, k + 2, "exists");
    if (ifNotExists)
        k += 3;
    QString schema;
    QString name;
    if (!readName(t, k, schema, name) || name != createdName || !isMarkAt(t, k, '('))
        return CreateOutcome::Unknown;
    // The server makes a table named into its temporary schema temporary.
    temporary = temporary || isTemporarySchema(schema);
    created = Snapshot::Relation();
    created.name = name;
    created.schema = temporary ? QStringLiteral("pg_temp") : !schema.isEmpty() ? schema : pathSchema;
    if (created.schema.isEmpty())
        return CreateOutcome::Unknown;
    if (created.schema == QLatin1String("pg_catalog"))
        return CreateOutcome::Nothing; // refused: nothing is created there
    if (ifNotExists) {
        // Dropped or made unknown before: whether it did anything cannot be told.
        if (m_shadowed.contains(name))
            return CreateOutcome::Unknown;
        // Already there: the statement did nothing (the server skips it with a notice).
        if (inSchema(created.schema, name))
            return CreateOutcome::Nothing;
        if (mayExistUnseen)
            return CreateOutcome::Unknown;
    }
    // The elements between the parentheses, separated by commas outside nested ones.
    int depth = 0;
    int element = k + 1;
    int i = k;
    for (; i < t.count(); ++i) {
        const bool open = isMarkAt(t, i, '(');
        const bool close = isMarkAt(t, i, ')');
        depth += open ? 1 : close ? -1 : 0;
        if (!(depth == 1 && isMarkAt(t, i, ',')) && !(depth == 0 && close))
            continue;
        if (element < i) {
            // Constraints name no column; LIKE copies columns not seen here.
            if (isWordAt(t, element, "like"))
                return CreateOutcome::Unknown;
            if (!startsTableConstraint(t, element)) {
                if (!isNameAt(t, element))
                    return CreateOutcome::Unknown;
                created.columns.push_back({normalizeAt(t, element), typeText(t, element + 1, i)});
            }
        }
        element = i + 1;
        if (depth == 0)
            break;
    }
    if (i >= t.count())
        return CreateOutcome::Unknown;
    // Inherited columns and a column list for AS are not read.
    for (int j = i + 1; j < t.count(); ++j) {
        if (isWordAt(t, j, "inherits") || isWordAt(t, j, "as") || isWordAt(t, j, "of"))
            return CreateOutcome::Unknown;
    }
    return CreateOutcome::Created;
}

bool ScriptState::applyCreateTable(QByteArrayView statement, const QString &createdName,
                                   const QString &pathSchema, bool mayExistUnseen, bool known)
{
    Snapshot::Relation created;
    switch (readCreateTable(statement, createdName, pathSchema, mayExistUnseen, created)) {
    case CreateOutcome::Unknown:
        return false;
    case CreateOutcome::Nothing:
        return true;
    case CreateOutcome::Created:
        break;
    }
    m_temporary = m_temporary || created.schema == QLatin1String("pg_temp");
    put(std::move(created), known);
    return true;
}

void ScriptState::applyCreate(QByteArrayView statement)
{
    // CREATE SCHEMA is rare and read now; the rest only when a function name is asked about.
    if (!mayCreateSchema(statement)) {
        m_creates.push_back(statement);
        return;
    }
    const SchemaElements schema = schemaElements(statement);
    for (const SchemaElement &element : schema.elements) {
        if (element.name.isEmpty())
            continue;
        const QByteArrayView text = statement.sliced(element.start, element.end - element.start);
        if (!element.table || !applyCreateTable(text, element.name, schema.schema, mayExistUnseen(element.name)))
            shadow(element.name);
        else
            m_removed.remove(element.name);
    }
}

bool ScriptState::callsCreatedFunction(QByteArrayView statement) const
{
    if (m_creates.empty())
        return false;
    readCreates();
    // A byte search: a name that merely appears costs only certainty, never a false mark.
    const QLatin1StringView text(statement.data(), statement.size());
    for (const QByteArray &function : std::as_const(m_functionBytes)) {
        if (text.contains(QLatin1StringView(function), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool ScriptState::functionCreated(const QString &name) const
{
    readCreates();
    return m_functions.contains(name);
}

void ScriptState::readCreates() const
{
    for (; m_createsRead < m_creates.size(); ++m_createsRead) {
        const QByteArrayView statement = m_creates[m_createsRead];
        // The words that matter come first: a routine's body is not read.
        Tokens t = leadingTokens(statement, 128);
        if (t.count() < 6 && statement.size() > 128)
            t = leadingTokens(statement, 1024);
        int k = 1;
        if (isWordAt(t, k, "or") && isWordAt(t, k + 1, "replace"))
            k += 2;
        if (!isWordAt(t, k, "function"))
            continue;
        ++k;
        QString schema;
        QString function;
        if (readName(t, k, schema, function) && !m_functions.contains(function)) {
            m_functions.insert(function);
            m_functionBytes.push_back(function.toUtf8());
        }
    }
}

bool ScriptState::mayCreateSchema(QByteArrayView statement)
{
    if (!scope::startsWithWord(statement, "create"))
        return false;
    qsizetype at = 6;
    while (at < statement.size() && sql::isSpace(statement[at]))
        ++at;
    const QByteArrayView rest = statement.sliced(at);
    // A comment between the words: only the tokens can tell.
    if (rest.startsWith("--") || rest.startsWith("/*"))
        return isWordAt(leadingTokens(statement, 1024), 1, "schema");
    return scope::startsWithWord(rest, "schema");
}

QStringList ScriptState::schemaElementNames(QByteArrayView statement)
{
    QStringList names;
    for (const SchemaElement &element : schemaElements(statement).elements) {
        if (!element.name.isEmpty())
            names << element.name;
    }
    return names;
}

// WITH ... SELECT ... INTO name creates a table whose columns are not read here.
void ScriptState::applyWith(QByteArrayView statement)
{
    bool mayHaveInto = false;
    for (qsizetype i = 0; i + 4 <= statement.size() && !mayHaveInto; ++i)
        mayHaveInto = scope::equalsWord(statement.sliced(i, 4), "into");
    if (!mayHaveInto)
        return;
    const Tokens t = scope::makeTokens(statement);
    for (int k = 1; k < t.count(); ++k) {
        // INSERT INTO and MERGE INTO name a table that is there already.
        if (!isWordAt(t, k, "into") || isWordAt(t, k - 1, "insert") || isWordAt(t, k - 1, "merge"))
            continue;
        int at = k + 1;
        while (isWordAt(t, at, "temp") || isWordAt(t, at, "temporary") || isWordAt(t, at, "unlogged")
               || isWordAt(t, at, "table"))
            ++at;
        QString schema;
        QString name;
        if (readName(t, at, schema, name))
            shadow(name);
    }
}

} // namespace tellmora::catalog
