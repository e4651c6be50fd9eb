/*
 * Colours SQL text and sets Scintilla fold levels, one line at a time. styleText resumes at the
 * first requested line from two things: the tokenizer state stored as the previous line's line
 * state, and the statement depth recovered from that line's fold level. It then tokenizes each
 * line, styles every token, derives this line's and the next line's fold levels, and stores the
 * end state packed into one int. Dollar-quote tags do not fit in that int, so they are interned in
 * a process-wide table and stored as 11-bit indexes. Styling goes past the requested lines for as
 * long as the stored results keep changing.
 */
#include "editor/SqlLexer.h"

#include "sql/Bytes.h"
#include "sql/Keywords.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPalette>

#include <Qsci/qsciscintilla.h>

#include <algorithm>

namespace tellmora {

namespace {

using Sci = QsciScintillaBase;
using sql::TokenKind;

// Dollar-quote delimiters shared by every lexer of the process, so that a
// whole tokenizer state fits in Scintilla's one int per line. Indexes are
// stable for the life of the process: stored line states refer to them.
constexpr int MaxDelimiters = 2047; // largest 11-bit index; 0 is the empty delimiter

struct DelimiterTable
{
    // Serialises every read and write of tags and indexes, since the table is a single static
    // shared by every lexer.
    QMutex mutex;
    std::vector<QByteArray> tags;
    // Holds 0-based positions, while encoded indexes are position + 1, so an index of 0 always
    // means "no delimiter".
    QHash<QByteArray, int> indexes; // tag -> position in tags
};

DelimiterTable &delimiterTable()
{
    static DelimiterTable table;
    return table;
}

// Returns the tag's 1-based index, reusing the existing one for a tag seen before. The first tag
// ever interned gets position 0 and returns 1, and so does every later call with that tag. Both an
// empty tag and a full table give 0.
int internTag(const QByteArray &tag)
{
    if (tag.isEmpty())
        return 0;
    DelimiterTable &table = delimiterTable();
    QMutexLocker lock(&table.mutex);
    const auto found = table.indexes.constFind(tag);
    if (found != table.indexes.constEnd())
        return *found + 1;
    // The table holds at most 2047 tags, the largest index an 11-bit field can hold (0x7ff). A new
    // tag past that point encodes as 0, and decodesLossy reports the loss.
    if (int(table.tags.size()) >= MaxDelimiters)
        return 0; // full: the delimiter is lost for this state
    table.tags.push_back(tag);
    const int position = int(table.tags.size()) - 1;
    table.indexes.insert(tag, position);
    return position + 1;
}

// Inverse of internTag: 0, or any index not yet handed out, gives an empty tag.
QByteArray tagAt(int index)
{
    DelimiterTable &table = delimiterTable();
    QMutexLocker lock(&table.mutex);
    if (index < 1 || index > int(table.tags.size()))
        return {};
    return table.tags[size_t(index - 1)];
}

bool isSignificant(const sql::Token &token)
{
    return token.kind != TokenKind::Whitespace && token.kind != TokenKind::Comment;
}

QByteArrayView textOf(const sql::Token &token, QByteArrayView line)
{
    // Token start and length are offsets into the line they were tokenized from.
    return line.sliced(token.start, token.length);
}

// The stored state differs from the state: a delimiter did not fit in the
// table, or the comment depth was cut to 15.
bool decodesLossy(const sql::LexState &state, int encoded)
{
    // Uses the same bit fields as encode: the dollar tag in bits 7–17 and the body tag in bits
    // 18–28. A non-empty tag whose field reads 0 did not fit in the table.
    return (!state.dollarTag.isEmpty() && ((encoded >> 7) & 0x7ff) == 0)
        || (!state.bodyTag.isEmpty() && ((encoded >> 18) & 0x7ff) == 0) || state.commentDepth > 15;
}

// The bytes of one line, read in place. A range pointer moves Scintilla's
// gap only when the range straddles it (the line being edited), where the
// whole-document pointer would move the rest of the document on every
// keystroke.
QByteArrayView lineBytes(const QsciScintilla &editor, long start, long length)
{
    static_assert(sizeof(long) == sizeof(const char *), "Scintilla returns the pointer as a long");
    // An empty range returns an empty view without asking Scintilla for a pointer.
    if (length <= 0)
        return {};
    const long pointer = editor.SendScintilla(Sci::SCI_GETRANGEPOINTER, static_cast<unsigned long>(start), length);
    return QByteArrayView(reinterpret_cast<const char *>(pointer), length);
}

QPalette appPalette()
{
    return QApplication::palette();
}

} // namespace

SqlLexer::SqlLexer(QObject *parent)
    : QsciLexerCustom(parent)
{
    setDefaultFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    refreshPalette();
}

const char *SqlLexer::language() const
{
    return "PostgreSQL";
}

QString SqlLexer::description(int style) const
{
    switch (style) {
    case Default: return tr("Default");
    case Comment: return tr("Comment");
    case Keyword: return tr("Keyword");
    case UnreservedKeyword: return tr("Unreserved keyword");
    case Type: return tr("Type");
    case Identifier: return tr("Identifier");
    case QuotedIdentifier: return tr("Quoted identifier");
    case String: return tr("String");
    case DollarQuote: return tr("Dollar quote");
    case DollarString: return tr("Dollar-quoted string");
    case Number: return tr("Number");
    case Operator: return tr("Operator");
    case Punctuation: return tr("Punctuation");
    case Parameter: return tr("Parameter");
    case PsqlVariable: return tr("psql variable");
    case PsqlCommand: return tr("psql command");
    case Unknown: return tr("Unknown");
    default: return QString();
    }
}

QColor SqlLexer::defaultColor(int style) const
{
    // Takes the light or dark colour according to `dark`, which refreshPalette keeps in step with
    // the application palette.
    return color(style, dark);
}

QFont SqlLexer::defaultFont(int style) const
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (style == Comment)
        font.setItalic(true);
    return font;
}

QColor SqlLexer::defaultPaper(int) const
{
    return appPalette().color(QPalette::Base);
}

const char *SqlLexer::wordCharacters() const
{
    // Includes '$' so that a name containing it counts as a single word.
    return "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$";
}

void SqlLexer::refreshPalette()
{
    const QPalette palette = appPalette();
    // A base colour whose lightness is below 128 (of 255) counts as a dark palette.
    dark = palette.color(QPalette::Base).lightness() < 128;
    // QsciLexer remembers the colours it read first; set them all anew so
    // that handing the lexer to the editor again shows the new palette.
    setDefaultColor(palette.color(QPalette::Text));
    setDefaultPaper(palette.color(QPalette::Base));
    for (int style = 0; style < StyleCount; ++style) {
        setColor(defaultColor(style), style);
        setPaper(defaultPaper(style), style);
    }
}

QColor SqlLexer::color(int style, bool dark)
{
    struct Pair
    {
        QRgb light;
        QRgb dark;
    };
    // Indexed by style number. The zero entries are never read, because the check below sends
    // those styles to the palette's text colour.
    static constexpr Pair table[StyleCount] = {
        {0, 0},                   // Default: palette text
        {0x6a737d, 0x8b949e},     // Comment
        {0x0033b3, 0x79b8ff},     // Keyword
        {0x3a5cb3, 0x9ecbff},     // Unreserved keyword
        {0x7a3e9d, 0xd2a8ff},     // Type
        {0, 0},                   // Identifier: palette text
        {0x005c5c, 0x56d4dd},     // Quoted identifier
        {0x067d17, 0x7ee787},     // String
        {0x8a6d00, 0xe3b341},     // Dollar quote
        {0x067d17, 0x7ee787},     // Dollar-quoted string
        {0x1750eb, 0x79c0ff},     // Number
        {0x871094, 0xff7b72},     // Operator
        {0, 0},                   // Punctuation: palette text
        {0xb35900, 0xffa657},     // Parameter
        {0xb35900, 0xffa657},     // psql variable
        {0x8a6d00, 0xe3b341},     // psql command
        {0xc62828, 0xff6b6b},     // Unknown
    };
    // Default, Identifier, Punctuation and any out-of-range style use the palette's text colour,
    // so they follow the theme instead of the table.
    if (style < 1 || style >= StyleCount || style == Identifier || style == Punctuation)
        return appPalette().color(QPalette::Text);
    return QColor::fromRgb(dark ? table[style].dark : table[style].light);
}

// A built-in type name gets the Type style whether the tokenizer saw it as a keyword or as an
// identifier. Whitespace falls through to Default.
int SqlLexer::styleFor(const sql::Token &token, QByteArrayView line)
{
    switch (token.kind) {
    case TokenKind::Comment: return Comment;
    case TokenKind::Keyword: {
        const QByteArrayView text = textOf(token, line);
        if (sql::isBuiltinTypeName(text))
            return Type;
        return sql::keywordCategory(text) == sql::UnreservedKeyword ? UnreservedKeyword : Keyword;
    }
    case TokenKind::Identifier:
        return sql::isBuiltinTypeName(textOf(token, line)) ? Type : Identifier;
    case TokenKind::QuotedIdentifier: return QuotedIdentifier;
    case TokenKind::String: return String;
    case TokenKind::DollarQuote: return DollarQuote;
    case TokenKind::DollarString: return DollarString;
    case TokenKind::Number: return Number;
    case TokenKind::Operator: return Operator;
    case TokenKind::Punctuation: return Punctuation;
    case TokenKind::Parameter: return Parameter;
    case TokenKind::PsqlVariable: return PsqlVariable;
    case TokenKind::PsqlCommand: return PsqlCommand;
    case TokenKind::Unknown: return Unknown;
    case TokenKind::Whitespace: break;
    }
    return Default;
}

int SqlLexer::stateDepth(const sql::LexState &state)
{
    // An open function body adds one fold level, and so does a tokenizer mode other than Normal. A
    // line ending in a non-Normal mode inside a body therefore adds 2.
    return (state.bodyTag.isEmpty() ? 0 : 1) + (state.mode != sql::LexState::Mode::Normal ? 1 : 0);
}

// Walks the line's significant tokens, carrying the depth d from before the line. For "select
// (a);" starting at 0: select gives 1, "(" gives 2, a stays at 2, ")" gives 1, and ";" gives 0.
int SqlLexer::foldDepthAfter(const std::vector<sql::Token> &tokens, QByteArrayView line, int depth,
                             const sql::LexState &stateAtLineStart)
{
    std::vector<const sql::Token *> significant;
    significant.reserve(tokens.size());
    for (const sql::Token &token : tokens) {
        if (isSignificant(token))
            significant.push_back(&token);
    }
    auto wordAt = [&](size_t i) -> QByteArrayView {
        if (i >= significant.size())
            return {};
        const sql::Token &token = *significant[i];
        if (token.kind != TokenKind::Keyword && token.kind != TokenKind::Identifier)
            return {};
        return textOf(token, line);
    };

    // Begins with the body tag already open at the line's start, so that a closing delimiter on
    // this line is recognised.
    QByteArray openBody = stateAtLineStart.bodyTag;
    int d = depth;
    for (size_t i = 0; i < significant.size(); ++i) {
        const sql::Token &token = *significant[i];
        // psql commands leave the depth untouched; unlike other tokens, they do not even open a
        // statement.
        if (token.kind == TokenKind::PsqlCommand)
            continue;
        // b is the depth with the current statement counted as open, so a first token at depth 0
        // moves it to 1.
        const int b = std::max(d, 1); // any significant token opens a statement
        const QByteArrayView text = textOf(token, line);
        switch (token.kind) {
        case TokenKind::Punctuation:
            if (text == "(")
                d = b + 1;
            else if (text == ")")
                d = b >= 2 ? b - 1 : b;
            else if (text == ";" && d <= 1)
                d = token.inBody ? 1 : 0;
            else
                d = b;
            break;
        case TokenKind::DollarQuote:
            // A dollar quote that matches the open body tag closes the body and returns to depth
            // 1, the statement that defines it. A quote followed by a body token opens a body and
            // records its tag. Any other quote is plain statement content.
            if (!openBody.isEmpty() && text == QByteArrayView(openBody)) {
                openBody.clear();
                d = 1;
            } else if (i + 1 < significant.size() && significant[i + 1]->inBody) {
                openBody = text.toByteArray();
                d = b;
            } else {
                d = b;
            }
            break;
        case TokenKind::Keyword:
        case TokenKind::Identifier: {
            const QByteArrayView previous = i > 0 ? wordAt(i - 1) : QByteArrayView();
            const QByteArrayView next = wordAt(i + 1);
            if (sql::equalsFolded(text, "case")) {
                // END CASE does not open a level: the END before it has already closed one.
                d = sql::equalsFolded(previous, "end") ? b : b + 1;
            } else if (sql::equalsFolded(text, "begin")) {
                // BEGIN of a transaction opens no fold.
                d = (token.inBody || sql::equalsFolded(next, "atomic")) ? b + 1 : b;
            } else if (sql::equalsFolded(text, "end")) {
                // END closes one level but never goes below the statement itself (1).
                d = b > 1 ? b - 1 : b;
            } else if (token.inBody && (sql::equalsFolded(text, "if") || sql::equalsFolded(text, "loop"))) {
                // IF [NOT] EXISTS is a clause, not a block; IF NOT FOUND THEN is a block.
                const bool clause = sql::equalsFolded(next, "exists")
                    || (sql::equalsFolded(next, "not") && sql::equalsFolded(wordAt(i + 2), "exists"));
                // END IF and END LOOP open nothing, and neither do the IF [NOT] EXISTS clauses.
                const bool opens = !sql::equalsFolded(previous, "end") && !clause;
                d = opens ? b + 1 : b;
            } else {
                d = b;
            }
            break;
        }
        case TokenKind::Whitespace:
        case TokenKind::Comment:
        case TokenKind::QuotedIdentifier:
        case TokenKind::String:
        case TokenKind::DollarString:
        case TokenKind::Number:
        case TokenKind::Operator:
        case TokenKind::Parameter:
        case TokenKind::PsqlVariable:
        case TokenKind::PsqlCommand:
        case TokenKind::Unknown:
            d = b;
            break;
        }
    }
    return d;
}

int SqlLexer::encode(const sql::LexState &state)
{
    // Bit layout: mode in bits 0–2, comment depth in 3–6, dollar tag index in 7–17, body tag index
    // in 18–28, body context in 29–30, escape flag in 31. For example, mode 1, depth 2, dollar
    // index 3 and no body gives 1 + 16 + 384 = 401.
    const int mode = int(state.mode) & 0x7;
    // Depth is clamped to 15 so it fits in 4 bits; deeper nesting is what decodesLossy reports.
    const int depth = std::clamp(state.commentDepth, 0, 15);
    const int dollar = internTag(state.dollarTag);
    const int body = internTag(state.bodyTag);
    const int context = state.bodyContext & 0x3;
    // The editor reads plain strings the standard way, so only a string
    // that goes on with backslash escapes differs from one starting afresh.
    const int escapes = state.continuation == 1 && state.continuationBreak ? 1 : 0;
    return mode | depth << 3 | dollar << 7 | body << 18 | context << 29 | (escapes ? int(0x80000000u) : 0);
}

sql::LexState SqlLexer::decode(int lineState)
{
    sql::LexState state;
    // Mirrors encode field by field. Any field it does not set keeps LexState's default value.
    state.mode = sql::LexState::Mode(lineState & 0x7);
    state.commentDepth = (lineState >> 3) & 0xf;
    state.dollarTag = tagAt((lineState >> 7) & 0x7ff);
    state.bodyTag = tagAt((lineState >> 18) & 0x7ff);
    state.bodyContext = quint8((lineState >> 29) & 0x3);
    if ((lineState >> 31) & 0x1) {
        state.continuation = 1;
        state.continuationBreak = true;
    }
    return state;
}

void SqlLexer::styleText(int start, int end)
{
    QsciScintilla *ed = editor();
    // With no editor attached there is nothing to style.
    if (!ed)
        return;
    const long docLength = ed->SendScintilla(Sci::SCI_GETLENGTH);
    const int first = int(ed->SendScintilla(Sci::SCI_LINEFROMPOSITION, static_cast<unsigned long>(start)));
    const int last = int(ed->SendScintilla(Sci::SCI_LINEFROMPOSITION, static_cast<unsigned long>(end)));
    const int lines = int(ed->SendScintilla(Sci::SCI_GETLINECOUNT));

    sql::LexState state;
    int depth = 0;
    // The first line starts from the default state at depth 0. Later lines resume from the
    // previous line's stored end state. Their depth is the first line's stored level minus what
    // that state contributes, because levels are written as depth + stateDepth: level base + 3
    // inside a body in Normal mode gives depth 2.
    if (first > 0) {
        state = decode(int(ed->SendScintilla(Sci::SCI_GETLINESTATE, static_cast<unsigned long>(first - 1))));
        const int level = int(ed->SendScintilla(Sci::SCI_GETFOLDLEVEL, static_cast<unsigned long>(first)))
            & Sci::SC_FOLDLEVELNUMBERMASK;
        depth = std::max(0, level - Sci::SC_FOLDLEVELBASE - stateDepth(state));
    }

    long lineStart = first < lines ? ed->SendScintilla(Sci::SCI_POSITIONFROMLINE, static_cast<unsigned long>(first)) : 0;
    for (int c = first; c < lines; ++c) {
        const long lineEnd = c + 1 < lines
            ? ed->SendScintilla(Sci::SCI_POSITIONFROMLINE, static_cast<unsigned long>(c + 1))
            : docLength;
        // The range runs up to the next line's start, so it includes the line ending.
        const QByteArrayView line = lineBytes(*ed, lineStart, lineEnd - lineStart);
        // Each setStyling call below continues from this position by its token's length, in token
        // order.
        startStyling(int(lineStart));

        const int levelStart = depth + stateDepth(state);
        const sql::LexState before = state;
        // Tokenizing moves state on to the line's end state, which is why the start state is
        // copied into `before` first.
        const std::vector<sql::Token> tokens = sql::tokenize(line, state);

        bool afterDot = false;
        for (const sql::Token &token : tokens) {
            int style = styleFor(token, line);
            // A keyword right after a dot is a name: t.name, s.order.
            if (afterDot && (style == Keyword || style == UnreservedKeyword || style == Type))
                style = Identifier;
            // Only significant tokens update afterDot, so whitespace or a comment between the dot
            // and the name keeps the name unstyled as a keyword.
            if (isSignificant(token))
                afterDot = token.kind == TokenKind::Punctuation && textOf(token, line) == ".";
            setStyling(int(token.length), style);
        }

        depth = foldDepthAfter(tokens, line, depth, before);
        const int levelEnd = depth + stateDepth(state);
        int level = Sci::SC_FOLDLEVELBASE + levelStart;
        // The line is a fold header when it ends deeper than it starts. For example, BEGIN inside
        // a body goes from level 2 to 3.
        if (levelEnd > levelStart)
            level |= Sci::SC_FOLDLEVELHEADERFLAG;
        ed->SendScintilla(Sci::SCI_SETFOLDLEVEL, static_cast<unsigned long>(c), long(level));

        bool nextLevelChanged = false;
        if (c + 1 < lines) {
            const int old = int(ed->SendScintilla(Sci::SCI_GETFOLDLEVEL, static_cast<unsigned long>(c + 1)));
            // The next line's level is set to where this line ends, keeping its header flag. A
            // later pass that resumes at that line then recovers the right depth even if styling
            // stops here.
            const int next = (Sci::SC_FOLDLEVELBASE + levelEnd) | (old & Sci::SC_FOLDLEVELHEADERFLAG);
            if (next != old) {
                ed->SendScintilla(Sci::SCI_SETFOLDLEVEL, static_cast<unsigned long>(c + 1), long(next));
                nextLevelChanged = true;
            }
        }

        const int encoded = encode(state);
        // Go on from the state as stored, so that a pass that runs on and one
        // that resumes here agree even when the table lost a delimiter.
        if (decodesLossy(state, encoded))
            state = decode(encoded);
        // The stored state is compared with what an earlier pass left, so that an unchanged line
        // can stop the pass below.
        const bool stateChanged = encoded != int(ed->SendScintilla(Sci::SCI_GETLINESTATE, static_cast<unsigned long>(c)));
        if (stateChanged)
            ed->SendScintilla(Sci::SCI_SETLINESTATE, static_cast<unsigned long>(c), long(encoded));

        // Past the requested lines, go on only while this pass disagrees
        // with what an earlier one left.
        if (c >= last && !stateChanged && !nextLevelChanged)
            break;
        // The next line starts where this one ends, at the next line's first position.
        lineStart = lineEnd;
    }
}

} // namespace tellmora
