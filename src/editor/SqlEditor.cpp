#include "editor/SqlEditor.h"

#include "editor/DocumentLoader.h"
#include "editor/LanguageServices.h"
#include "editor/SqlLexer.h"
#include "sql/Splitter.h"

#include <QEvent>
#include <QFontDatabase>
#include <QPalette>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

namespace tellmora {

namespace {

using Sci = QsciScintillaBase;
using sql::StatementSpan;

constexpr int StatementIndicator = 8;
constexpr int ErrorIndicator = 9;
// From this size on the statement under the caret is found off the GUI thread:
// splitting 100 MB holds the loop for about a third of a second.
constexpr long LargeDocument = 4L << 20;

std::optional<std::pair<qint64, qint64>> statementRangeIn(const QByteArray &text, qint64 position)
{
    const std::vector<StatementSpan> spans = sql::splitStatements(text);
    const int index = sql::statementAt(text, spans, position);
    if (index < 0)
        return std::nullopt;
    const StatementSpan &span = spans[size_t(index)];
    return std::make_pair(span.start, span.start + span.length);
}

QColor mix(const QColor &a, double weightA, const QColor &b, double weightB)
{
    return QColor::fromRgbF(float(a.redF() * weightA + b.redF() * weightB),
                            float(a.greenF() * weightA + b.greenF() * weightB),
                            float(a.blueF() * weightA + b.blueF() * weightB));
}

// The piece of span index; COPY data travels with the span it belongs to.
SqlEditor::Piece pieceOf(const QByteArray &text, const std::vector<StatementSpan> &spans, size_t index,
                         qint64 base)
{
    const StatementSpan &span = spans[index];
    SqlEditor::Piece piece;
    piece.sql = text.mid(span.start, span.length);
    piece.offset = base + span.start;
    piece.metaCommand = span.kind == StatementSpan::Kind::MetaCommand;
    // The data follows the span, or the \g-family command that sent it.
    for (size_t data = index + 1; data <= index + 2 && data < spans.size(); ++data) {
        if (sql::copyDataOwner(text, spans, data) == int(index)) {
            piece.copyData = text.mid(spans[data].start, spans[data].length);
            break;
        }
    }
    return piece;
}

} // namespace

SqlEditor::SqlEditor(QWidget *parent)
    : QsciScintilla(parent)
{
    lexer = new SqlLexer(this);

    setUtf8(true);
    setLexer(lexer);

    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    setFont(fixed);
    setMarginsFont(fixed);

    setMarginType(0, NumberMargin);
    setMarginLineNumbers(0, true);
    setMarginWidth(1, 0);
    connect(this, &QsciScintilla::linesChanged, this, &SqlEditor::updateMarginWidth);
    updateMarginWidth();

    setFolding(BoxedTreeFoldStyle, 2);
    SendScintilla(SCI_SETMARGINLEFT, 0UL, 9L);

    setIndentationsUseTabs(false);
    setTabWidth(4);
    setAutoIndent(true);
    setBraceMatching(SloppyBraceMatch);
    setCaretLineVisible(true);

    applyTheme();

    SendScintilla(SCI_SETMULTIPLESELECTION, 1UL);
    SendScintilla(SCI_SETADDITIONALSELECTIONTYPING, 1UL);

    SendScintilla(SCI_INDICSETSTYLE, static_cast<unsigned long>(StatementIndicator), long(INDIC_FULLBOX));
    SendScintilla(SCI_INDICSETUNDER, static_cast<unsigned long>(StatementIndicator), 1L);
    SendScintilla(SCI_INDICSETSTYLE, static_cast<unsigned long>(ErrorIndicator), long(INDIC_SQUIGGLEPIXMAP));
    SendScintilla(SCI_INDICSETFORE, static_cast<unsigned long>(ErrorIndicator), QColor(220, 40, 40));

    viewport()->setAttribute(Qt::WA_MouseTracking);

    statementTimer.setSingleShot(true);
    statementTimer.setInterval(100);
    connect(&statementTimer, &QTimer::timeout, this, &SqlEditor::updateStatementMark);
    connect(&statementWatcher, &QFutureWatcherBase::finished, this, [this] {
        if (statementCaret < 0 || statementRevision != revision || cursorPosition() != statementCaret
            || SendScintilla(SCI_GETSELECTIONSTART) < SendScintilla(SCI_GETSELECTIONEND))
            return;
        showStatementMark(statementWatcher.result());
    });
    connect(this, &QsciScintilla::cursorPositionChanged, this, [this] { statementTimer.start(); });
    connect(this, &QsciScintilla::textChanged, this, &SqlEditor::onTextChanged);
    connect(&loadWatcher, &QFutureWatcherBase::finished, this, &SqlEditor::showLoaded);

    services = new LanguageServices(this);
}

QByteArray SqlEditor::utf8Text() const
{
    if (unchangedText)
        return *unchangedText;
    const long length = SendScintilla(SCI_GETLENGTH);
    if (length <= 0)
        return QByteArray();
    const char *text = static_cast<const char *>(SendScintillaPtrResult(SCI_GETCHARACTERPOINTER));
    return QByteArray(text, length);
}

// Loading ---------------------------------------------------------------------

struct SqlEditor::Loading
{
    std::shared_ptr<LoaderReference> document;
    std::function<void(bool)> shown;
    bool wasReadOnly = false;
};

void SqlEditor::setUtf8Text(const QByteArray &bytes)
{
    cancelLoading();
    SendScintilla(SCI_SETUNDOCOLLECTION, 0UL);
    SendScintilla(SCI_SETTEXT, 0UL, bytes.constData());
    SendScintilla(SCI_EMPTYUNDOBUFFER);
    SendScintilla(SCI_SETUNDOCOLLECTION, 1UL);
    // The editor's text ends at a NUL.
    unchangedText = bytes.contains('\0') ? QByteArray(bytes.constData()) : bytes;
    setModified(false);
    setCursorPosition(qint64(0));
}

void SqlEditor::loadText(std::function<QByteArray()> produce, std::function<void(bool ok)> shown)
{
    const bool wasReadOnly = loading ? loading->wasReadOnly : isReadOnly();
    // Empty and read-only until the text is there: an edit made meanwhile
    // would be lost when the loaded document takes its place.
    setUtf8Text(QByteArray());
    setReadOnly(true);
    auto *loader = reinterpret_cast<ILoader *>(
        SendScintilla(SCI_CREATELOADER, 0UL, static_cast<long>(SC_DOCUMENTOPTION_DEFAULT)));
    if (!loader) {
        setReadOnly(wasReadOnly);
        shown(false);
        return;
    }
    loading = std::make_shared<Loading>();
    loading->document = std::make_shared<LoaderReference>(loader);
    loading->shown = std::move(shown);
    loading->wasReadOnly = wasReadOnly;
    loadWatcher.setFuture(QtConcurrent::run(
        QThreadPool::globalInstance(),
        [produce = std::move(produce), document = loading->document]() mutable -> std::optional<QByteArray> {
            QByteArray bytes;
            bool ok = true;
            // Reading and decoding a file larger than the memory left throws:
            // that is "does not fit", not the end of the program.
            try {
                bytes = produce();
                // Allocated once, in the first piece: one piece below 2 GiB.
                constexpr qsizetype Piece = qsizetype(1) << 30;
                for (qsizetype at = 0; ok && at < bytes.size(); at += Piece)
                    ok = document->loader->AddData(bytes.constData() + at, std::min(Piece, bytes.size() - at)) == 0;
            } catch (const std::bad_alloc &) {
                ok = false;
                bytes = QByteArray();
            }
            // Done with the document before the GUI thread hears of it: a
            // document dropped meanwhile is released here, never on both threads.
            document.reset();
            if (!ok)
                return std::nullopt;
            return bytes;
        }));
}

bool SqlEditor::isLoading() const
{
    return loading != nullptr;
}

void SqlEditor::finishLoading()
{
    if (!loading)
        return;
    loadWatcher.waitForFinished();
    showLoaded();
}

void SqlEditor::cancelLoading()
{
    if (!loading)
        return;
    setReadOnly(loading->wasReadOnly);
    loading.reset();
    loadWatcher.setFuture(QFuture<std::optional<QByteArray>>());
}

void SqlEditor::showLoaded()
{
    if (!loading || !loadWatcher.isFinished())
        return;
    const std::shared_ptr<Loading> done = std::exchange(loading, nullptr);
    const std::optional<QByteArray> bytes = loadWatcher.result();
    // The watcher would keep the bytes after the text has changed.
    loadWatcher.setFuture(QFuture<std::optional<QByteArray>>());
    const bool ok = bytes.has_value();
    if (ok) {
        const DocumentSettings settings = documentSettings(this);
        void *document = done->document->loader->ConvertToDocument();
        // The editor takes its own reference; ours goes with done.
        SendScintilla(SCI_SETDOCPOINTER, 0UL, document);
        applyDocumentSettings(this, settings);
        SendScintilla(SCI_SETUNDOCOLLECTION, 1UL);
        SendScintilla(SCI_EMPTYUNDOBUFFER);
    }
    setReadOnly(done->wasReadOnly);
    setModified(false);
    setCursorPosition(qint64(0));
    if (ok) {
        // A new document sends no change of its own.
        emit textChanged();
        emit linesChanged();
        // Those who read the new text get the bytes it was made of: copying
        // a large document again costs the GUI thread more than the load did.
        unchangedText = bytes;
    }
    done->shown(ok);
}

qint64 SqlEditor::cursorPosition() const
{
    return SendScintilla(SCI_GETCURRENTPOS);
}

void SqlEditor::setCursorPosition(qint64 position)
{
    SendScintilla(SCI_GOTOPOS, static_cast<unsigned long>(std::max<qint64>(position, 0)));
}

void SqlEditor::selectRange(qint64 from, qint64 to)
{
    SendScintilla(SCI_SETSEL, static_cast<unsigned long>(std::max<qint64>(from, 0)), long(to));
}

std::optional<std::pair<qint64, qint64>> SqlEditor::currentStatementRange() const
{
    return statementRangeIn(utf8Text(), cursorPosition());
}

namespace {

// The range around position that completion works on, over spans of text
// whose "\;" chains are split into their parts: psql sends the parts as one
// query, but each is a statement of its own.
std::pair<qint64, qint64> boundsIn(const QByteArray &text, const std::vector<StatementSpan> &spans, qint64 position)
{
    qint64 boundary = 0;
    for (const size_t index : sql::textOrder(spans)) {
        const StatementSpan &span = spans[index];
        std::optional<qint64> limit; // none while the span is open
        if (span.terminated)
            limit = sql::terminatorEnd(text, spans, index);
        if (!limit || position < *limit) {
            if (position < span.start)
                return {boundary, span.start};
        } else {
            boundary = *limit;
        }
    }
    return {boundary, qint64(text.size())};
}

// The position is on a data line of a COPY ... FROM STDIN: the span's lines,
// also the empty line where more data would be typed.
bool inCopyData(const QByteArray &text, const std::vector<StatementSpan> &spans, qint64 position)
{
    for (const StatementSpan &span : spans) {
        if (span.kind != StatementSpan::Kind::CopyData || position < span.start
            || position > span.start + span.length)
            continue;
        // An empty span at the end of the text, on the COPY's own line, is no line yet.
        if (span.start > 0 && (text[span.start - 1] == '\n' || text[span.start - 1] == '\r'))
            return true;
    }
    return false;
}

} // namespace

std::pair<qint64, qint64> SqlEditor::statementBounds(const QByteArray &text, qint64 position)
{
    return boundsIn(text, sql::splitChains(text, sql::splitStatements(text)), position);
}

std::optional<std::pair<qint64, qint64>> SqlEditor::completionBounds(const QByteArray &text, qint64 position)
{
    std::vector<StatementSpan> spans = sql::splitStatements(text);
    if (inCopyData(text, spans, position))
        return std::nullopt;
    return boundsIn(text, sql::splitChains(text, std::move(spans)), position);
}

std::vector<SqlEditor::Piece> SqlEditor::pieces(qint64 from, qint64 to, sql::PlainStrings strings) const
{
    const QByteArray document = utf8Text();
    from = std::clamp<qint64>(from, 0, document.size());
    to = std::clamp<qint64>(to, from, document.size());
    const QByteArray slice = document.mid(from, to - from);
    const std::vector<StatementSpan> spans = sql::splitStatements(slice, strings);
    std::vector<Piece> result;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (spans[i].kind == StatementSpan::Kind::CopyData)
            continue;
        result.push_back(pieceOf(slice, spans, i, from));
    }
    return result;
}

std::vector<SqlEditor::Piece> SqlEditor::piecesToRun(sql::PlainStrings strings) const
{
    const long selectionStart = SendScintilla(SCI_GETSELECTIONSTART);
    const long selectionEnd = SendScintilla(SCI_GETSELECTIONEND);
    if (selectionStart < selectionEnd)
        return pieces(selectionStart, selectionEnd, strings);

    const QByteArray document = utf8Text();
    const std::vector<StatementSpan> spans = sql::splitStatements(document, strings);
    const int index = sql::statementAt(document, spans, cursorPosition());
    if (index < 0 || spans[size_t(index)].kind == StatementSpan::Kind::CopyData)
        return {};
    return {pieceOf(document, spans, size_t(index), 0)};
}

void SqlEditor::markError(qint64 position, const QString &message)
{
    const qint64 n = SendScintilla(SCI_GETLENGTH);
    // Whole characters only: a range that starts or ends inside a multibyte
    // character is drawn zero pixels wide. For ASCII text nothing moves.
    auto insideCharacter = [this, n](qint64 at) {
        return at > 0 && at < n
            && (SendScintilla(SCI_GETCHARAT, static_cast<unsigned long>(at)) & 0xc0) == 0x80;
    };
    auto characterStart = [&](qint64 at) {
        for (int i = 0; i < 3 && insideCharacter(at); ++i)
            --at;
        return at;
    };
    auto characterEnd = [&](qint64 at) {
        for (int i = 0; i < 3 && insideCharacter(at); ++i)
            ++at;
        return at;
    };
    const qint64 p = characterStart(std::clamp<qint64>(position, 0, n));
    const qint64 wordEnd = SendScintilla(SCI_WORDENDPOSITION, static_cast<unsigned long>(p), 1L);
    const qint64 end = wordEnd > p ? wordEnd : characterEnd(std::min(p + 1, n));
    // At the very end of the text: its last character.
    const qint64 start = (p > 0 && end <= p) ? characterStart(p - 1) : p;

    SendScintilla(SCI_SETINDICATORCURRENT, static_cast<unsigned long>(ErrorIndicator));
    SendScintilla(SCI_INDICATORFILLRANGE, static_cast<unsigned long>(start), long(std::max<qint64>(end - start, 1)));
    errors.push_back(ErrorMark{start, std::max(end, start + 1), message});
}

void SqlEditor::clearErrors()
{
    errors.clear();
    SendScintilla(SCI_SETINDICATORCURRENT, static_cast<unsigned long>(ErrorIndicator));
    SendScintilla(SCI_INDICATORCLEARRANGE, 0UL, SendScintilla(SCI_GETLENGTH));
}

bool SqlEditor::hasErrorAt(qint64 position) const
{
    return SendScintilla(SCI_INDICATORVALUEAT, static_cast<unsigned long>(ErrorIndicator), long(position)) != 0;
}

void SqlEditor::changeEvent(QEvent *event)
{
    QsciScintilla::changeEvent(event);
    if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange)
        applyTheme();
}

void SqlEditor::applyTheme()
{
    lexer->refreshPalette();
    setLexer(lexer);
    // The word under a position (error marks, double-click) uses the lexer's set.
    SendScintilla(SCI_SETWORDCHARS, 0UL, lexer->wordCharacters());
    // Handing over the lexer resets the line-number style, font included.
    setMarginsFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    const QPalette pal = palette();
    const QColor base = pal.color(QPalette::Base);
    const QColor text = pal.color(QPalette::Text);
    const QColor window = pal.color(QPalette::Window);
    const bool dark = base.lightness() < 128;

    SendScintilla(SCI_INDICSETFORE, static_cast<unsigned long>(StatementIndicator),
                  dark ? QColor(120, 160, 255) : QColor(60, 110, 220));
    SendScintilla(SCI_INDICSETALPHA, static_cast<unsigned long>(StatementIndicator), dark ? 22L : 14L);

    setCaretLineBackgroundColor(dark ? QColor(255, 255, 255, 18) : QColor(0, 0, 0, 10));
    setCaretForegroundColor(text);
    setMatchedBraceBackgroundColor(dark ? QColor(80, 80, 40) : QColor(255, 240, 160));

    const QColor marginsBack = mix(base, 0.35, window, 0.65);
    const QColor marginsFore = mix(base, 0.45, text, 0.55);
    setMarginsBackgroundColor(marginsBack);
    setMarginsForegroundColor(marginsFore);
    setFoldMarginColors(marginsBack, marginsBack);
    for (int marker = int(SC_MARKNUM_FOLDEREND); marker <= int(SC_MARKNUM_FOLDEROPEN); ++marker) {
        SendScintilla(SCI_MARKERSETBACK, static_cast<unsigned long>(marker), marginsFore);
        SendScintilla(SCI_MARKERSETFORE, static_cast<unsigned long>(marker), marginsBack);
    }
    updateMarginWidth();
}

void SqlEditor::updateMarginWidth()
{
    const int n = std::max(lines(), 100);
    setMarginWidth(0, QString::number(n) + QLatin1Char('0'));
}

void SqlEditor::updateStatementMark()
{
    SendScintilla(SCI_SETINDICATORCURRENT, static_cast<unsigned long>(StatementIndicator));
    SendScintilla(SCI_INDICATORCLEARRANGE, 0UL, SendScintilla(SCI_GETLENGTH));
    statementCaret = -1; // an answer still under way is stale now
    if (SendScintilla(SCI_GETSELECTIONSTART) < SendScintilla(SCI_GETSELECTIONEND))
        return;
    if (SendScintilla(SCI_GETLENGTH) >= LargeDocument) {
        statementRevision = revision;
        statementCaret = cursorPosition();
        statementWatcher.setFuture(
            QtConcurrent::run(QThreadPool::globalInstance(), statementRangeIn, utf8Text(), statementCaret));
        return;
    }
    showStatementMark(currentStatementRange());
}

void SqlEditor::showStatementMark(const StatementRange &range)
{
    if (!range)
        return;
    SendScintilla(SCI_SETINDICATORCURRENT, static_cast<unsigned long>(StatementIndicator));
    SendScintilla(SCI_INDICATORFILLRANGE, static_cast<unsigned long>(range->first),
                  long(range->second - range->first));
}

void SqlEditor::onTextChanged()
{
    ++revision;
    unchangedText.reset();
    // Any edit removes every error underline.
    errors.clear();
    SendScintilla(SCI_SETINDICATORCURRENT, static_cast<unsigned long>(ErrorIndicator));
    SendScintilla(SCI_INDICATORCLEARRANGE, 0UL, SendScintilla(SCI_GETLENGTH));
    statementTimer.start();
}

} // namespace tellmora
