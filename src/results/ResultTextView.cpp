#include "results/ResultTextView.h"

#include "editor/DocumentLoader.h"

#include <QAccessible>
#include <QEvent>
#include <QFontDatabase>
#include <QFutureWatcher>
#include <QPalette>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace tellmora {

namespace {
constexpr unsigned SetMultipleSelection = 2563;
constexpr unsigned SetAdditionalSelectionTyping = 2565;
constexpr unsigned SetRectangularSelectionCaret = 2588;
constexpr unsigned SetRectangularSelectionAnchor = 2590;
constexpr unsigned SetVirtualSpaceOptions = 2596;
constexpr unsigned SetRectangularSelectionModifier = 2598;
constexpr unsigned SetMouseSelectionRectangularSwitch = 2668;
constexpr unsigned GetSelText = 2161;
constexpr long ModifierAlt = 4;
constexpr long VirtualSpaceRectangular = 1;

using Sci = QsciScintillaBase;

// Scintilla lays out a line in pieces of one style. A piece of 30 bytes or more
// is measured anew on every layout, at a cost that grows with the square of its
// length, and a line of one style falls into pieces of about 100 bytes: the
// first screen of a wide text table took half a second. The view therefore
// styles the lines it shows in pieces of at most two ASCII characters, with two
// styles that look the same: there are few such pieces, and each is measured
// once and then taken from the position cache.
constexpr int PieceStyle = 1;
constexpr int AsciiPerPiece = 2;
constexpr unsigned long PositionCacheEntries = 16384;

// One character of UTF-8; a byte that starts none counts as one character of no script.
struct Character
{
    char32_t code = 0xFFFD;
    int length = 1;
};

Character decode(const unsigned char *p, const unsigned char *end)
{
    const unsigned char c = *p;
    if (c < 0x80)
        return {c, 1};
    int length = 0;
    char32_t code = 0;
    if (c >= 0xF0) {
        length = 4;
        code = c & 0x07;
    } else if (c >= 0xE0) {
        length = 3;
        code = c & 0x0F;
    } else if (c >= 0xC0) {
        length = 2;
        code = c & 0x1F;
    }
    if (length == 0 || end - p < length)
        return {};
    for (int i = 1; i < length; ++i)
        code = (code << 6) | (p[i] & 0x3F);
    if (code > QChar::LastValidCodePoint)
        return {};
    return {code, length};
}

// Each piece is laid out on its own, and the text layout picks a font for every
// stretch of one script: spaces, digits and punctuation (script Common) join
// the script before them, or at the start of a layout the script after them.
// With a monospaced font for Japanese installed, " | " after kana is drawn in
// that font and narrower, so a piece that starts at such a space would draw it
// in the view's own font instead. Pieces therefore start only where every
// character takes the same script, and so the same font, as in the whole line.
// Latin and the scripts below it share the view's own font.
QChar::Script fontScript(QChar::Script script)
{
    return script <= QChar::Script_Latin ? QChar::Script_Common : script;
}

bool isMark(char32_t code)
{
    constexpr unsigned marks = (1U << QChar::Mark_NonSpacing) | (1U << QChar::Mark_SpacingCombining)
                             | (1U << QChar::Mark_Enclosing);
    return (1U << QChar::category(code)) & marks;
}

QChar::Script scriptOf(char32_t code)
{
    if (code < 0x80) {
        const char32_t letter = code | 0x20;
        return letter >= 'a' && letter <= 'z' ? QChar::Script_Latin : QChar::Script_Common;
    }
    return QChar::script(code);
}

// Scintilla lays out a run of one style this long or longer in parts of about
// 100 bytes, each on its own.
constexpr qsizetype SubdividedRun = 300;

enum class Line {
    Whole,  // stays one piece
    Plain,  // every character takes the view's own font: pieces of two ASCII characters
    Scripts // pieces where ScriptRuns allows
};

// Lines whose look depends on more than each piece stay whole: right-to-left
// characters and explicit direction marks are reordered across pieces, and
// where the parts of a long line start decides the font of the spaces, digits
// and punctuation next to a script drawn in another font (see ScriptRuns).
Line lineKind(const unsigned char *p, const unsigned char *end)
{
    const bool subdivided = end - p >= SubdividedRun;
    bool scripts = false;
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const Character c = decode(p, end);
        p += c.length;
        if (fontScript(QChar::script(c.code)) != QChar::Script_Common) {
            if (subdivided)
                return Line::Whole;
            scripts = true;
        }
        switch (QChar::direction(c.code)) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirAN:
        case QChar::DirLRE:
        case QChar::DirLRO:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirPDF:
        case QChar::DirLRI:
        case QChar::DirRLI:
        case QChar::DirFSI:
        case QChar::DirPDI:
            return Line::Whole;
        default:
            break;
        }
    }
    return scripts ? Line::Scripts : Line::Plain;
}

// Where Scintilla lays text out apart in any case (control characters, tabs,
// bytes that are no UTF-8): the layout after them starts afresh.
bool breaksLayout(const Character &c)
{
    return c.code < 0x20 || (c.code >= 0x7F && c.code < 0xA0) || c.code == 0x2028 || c.code == 0x2029
        || (c.code == 0xFFFD && c.length == 1);
}

// Follows the script the text layout gives each character of a line, and says
// where a piece may start.
class ScriptRuns
{
public:
    explicit ScriptRuns(const unsigned char *end)
        : m_end(end)
    {
    }

    // A piece may start at p (an ASCII byte) when every character of the piece
    // before it and the leading spaces, digits and punctuation of the new one
    // then take the same font as in the whole line.
    bool mayStartPieceAt(const unsigned char *p)
    {
        // The piece so far would take the view's own font where the line does not.
        if (!m_settled && m_strayed)
            return false;
        lookAhead(p);
        if (!(m_found && m_next == p)) {
            const QChar::Script after = m_found ? m_nextScript : QChar::Script_Common;
            const QChar::Script whole = m_script > QChar::Script_Common ? m_script : after;
            // A mark of another script joins the text before it in the whole
            // line, but would give its script to the piece.
            if (m_found && m_nextIsMark && m_script > QChar::Script_Common && after != m_script)
                return false;
            if (fontScript(whole) != fontScript(after))
                return false;
        }
        m_settled = false;
        m_strayed = false;
        return true;
    }

    // Takes the ASCII character at p into the line's script and the current piece's.
    void passAscii(const unsigned char *p)
    {
        const unsigned char c = *p;
        if (c < 0x20 || c == 0x7F) {
            m_script = QChar::Script_Common;
        } else if (unsigned((c | 0x20) - 'a') < 26) {
            m_settled = true;
            m_script = QChar::Script_Latin;
        } else if (!m_settled && !m_strayed) {
            stray(p);
        }
    }

    // The same for any character c at p.
    void pass(const unsigned char *p, const Character &c)
    {
        if (breaksLayout(c)) {
            m_script = QChar::Script_Common;
            return;
        }
        const QChar::Script script = scriptOf(c.code);
        if (script <= QChar::Script_Common) {
            if (!m_settled && !m_strayed)
                stray(p);
            return;
        }
        m_settled = true;
        if (script != m_script && (m_script <= QChar::Script_Common || !isMark(c.code)))
            m_script = script;
    }

private:
    // Before the piece's first character of a script, the piece draws the
    // character at p in the view's own font: notes whether the line does not.
    void stray(const unsigned char *p)
    {
        QChar::Script whole = m_script;
        if (whole <= QChar::Script_Common) {
            lookAhead(p);
            whole = m_found ? m_nextScript : QChar::Script_Common;
        }
        m_strayed = fontScript(whole) != QChar::Script_Common;
    }

    // The first character from p on that gives a layout its script, before the
    // next place where the layout starts afresh.
    void lookAhead(const unsigned char *p)
    {
        if (p < m_next || (m_found && p == m_next))
            return;
        m_found = false;
        while (p < m_end) {
            if (*p < 0x80) {
                const unsigned char ascii = *p;
                if (ascii < 0x20 || ascii == 0x7F)
                    break;
                if (unsigned((ascii | 0x20) - 'a') < 26) {
                    m_found = true;
                    m_nextScript = QChar::Script_Latin;
                    m_nextIsMark = false;
                    break;
                }
                ++p;
                continue;
            }
            const Character c = decode(p, m_end);
            if (breaksLayout(c))
                break;
            const QChar::Script script = scriptOf(c.code);
            if (script > QChar::Script_Common) {
                m_found = true;
                m_nextScript = script;
                m_nextIsMark = c.code >= 0x80 && isMark(c.code);
                break;
            }
            p += c.length;
        }
        m_next = p;
    }

    const unsigned char *const m_end;
    QChar::Script m_script = QChar::Script_Common; // of the whole line's layout so far
    bool m_settled = false;                        // the piece has a character of a script
    bool m_strayed = false;                        // one before that takes another font in the line
    const unsigned char *m_next = nullptr;         // what lookAhead found last, or where it stopped
    bool m_found = false;
    QChar::Script m_nextScript = QChar::Script_Common;
    bool m_nextIsMark = false;
};

// Styles from where styling stopped to end. A piece starts only at an ASCII
// byte, so that a character is never measured apart from the marks after it,
// and only where ScriptRuns allows.
void stylePieces(QsciScintilla *view, long end)
{
    const long start = view->SendScintilla(
        Sci::SCI_POSITIONFROMLINE,
        static_cast<unsigned long>(view->SendScintilla(
            Sci::SCI_LINEFROMPOSITION, static_cast<unsigned long>(view->SendScintilla(Sci::SCI_GETENDSTYLED)))));
    if (end <= start)
        return;
    const auto *text = static_cast<const unsigned char *>(view->SendScintillaPtrResult(Sci::SCI_GETCHARACTERPOINTER));
    QByteArray styles(end - start, '\0');
    char *style = styles.data();
    const unsigned char *p = text + start;
    const unsigned char *const stop = text + end;
    while (p < stop) {
        const unsigned char *lineEnd = p;
        while (lineEnd < stop && *lineEnd != '\n' && *lineEnd != '\r')
            ++lineEnd;
        const Line kind = lineKind(p, lineEnd);
        if (kind == Line::Whole) {
            style += lineEnd - p;
            p = lineEnd;
        }
        char current = 0;
        int ascii = 0;
        for (; kind == Line::Plain && p < lineEnd; ++p, ++style) {
            if (*p < 0x80 && ascii++ == AsciiPerPiece) {
                current = char(PieceStyle - current);
                ascii = 1;
            }
            *style = current;
        }
        ScriptRuns scripts(lineEnd);
        while (p < lineEnd) {
            if (*p < 0x80) {
                if (ascii++ >= AsciiPerPiece && scripts.mayStartPieceAt(p)) {
                    current = char(PieceStyle - current);
                    ascii = 1;
                }
                scripts.passAscii(p);
                *style++ = current;
                ++p;
                continue;
            }
            const Character c = decode(p, lineEnd);
            scripts.pass(p, c);
            style = std::fill_n(style, c.length, current);
            p += c.length;
        }
        while (p < stop && (*p == '\n' || *p == '\r')) {
            ++p;
            ++style;
        }
    }
    view->SendScintilla(Sci::SCI_STARTSTYLING, static_cast<unsigned long>(start), 0L);
    view->SendScintilla(Sci::SCI_SETSTYLINGEX, static_cast<unsigned long>(styles.size()), styles.constData());
}

// The piece style takes every attribute of the text's style.
void copyStyle(QsciScintilla *view, int from, int to)
{
    const auto source = static_cast<unsigned long>(from);
    const auto target = static_cast<unsigned long>(to);
    QByteArray font(256, '\0');
    view->SendScintilla(Sci::SCI_STYLEGETFONT, source, font.data());
    view->SendScintilla(Sci::SCI_STYLESETFONT, target, font.constData());
    const std::pair<unsigned, unsigned> attributes[] = {
        {Sci::SCI_STYLEGETSIZEFRACTIONAL, Sci::SCI_STYLESETSIZEFRACTIONAL},
        {Sci::SCI_STYLEGETWEIGHT, Sci::SCI_STYLESETWEIGHT},
        {Sci::SCI_STYLEGETITALIC, Sci::SCI_STYLESETITALIC},
        {Sci::SCI_STYLEGETUNDERLINE, Sci::SCI_STYLESETUNDERLINE},
        {Sci::SCI_STYLEGETCHARACTERSET, Sci::SCI_STYLESETCHARACTERSET},
        {Sci::SCI_STYLEGETCASE, Sci::SCI_STYLESETCASE},
        {Sci::SCI_STYLEGETFORE, Sci::SCI_STYLESETFORE},
        {Sci::SCI_STYLEGETBACK, Sci::SCI_STYLESETBACK},
        {Sci::SCI_STYLEGETEOLFILLED, Sci::SCI_STYLESETEOLFILLED},
        {Sci::SCI_STYLEGETVISIBLE, Sci::SCI_STYLESETVISIBLE},
        {Sci::SCI_STYLEGETCHANGEABLE, Sci::SCI_STYLESETCHANGEABLE},
        {Sci::SCI_STYLEGETHOTSPOT, Sci::SCI_STYLESETHOTSPOT},
    };
    for (const auto &[get, set] : attributes)
        view->SendScintilla(set, target, view->SendScintilla(get, source));
}

} // namespace

ResultTextView::ResultTextView(QWidget *parent)
    : QsciScintilla(parent)
{
    setUtf8(true);
    setReadOnly(true);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setWrapMode(WrapNone);
    setMarginWidth(0, 0);
    setMarginWidth(1, 0);
    setCaretLineVisible(false);
    setToolTip(tr("Alt+drag selects a block, to copy single columns"));
    SendScintilla(SetMultipleSelection, 1);
    SendScintilla(SetRectangularSelectionModifier, ModifierAlt);
    SendScintilla(SetMouseSelectionRectangularSwitch, 1);
    SendScintilla(SetAdditionalSelectionTyping, 0L);
    SendScintilla(SetVirtualSpaceOptions, VirtualSpaceRectangular);
    // Lines of a wide text table are measured in full whenever they are laid
    // out: keep the layouts of the shown page, so that scrolling sideways
    // does not measure them all again.
    SendScintilla(SCI_SETLAYOUTCACHE, static_cast<unsigned long>(SC_CACHE_PAGE));
    SendScintilla(SCI_SETPOSITIONCACHE, PositionCacheEntries);
    connect(this, &QsciScintillaBase::SCN_STYLENEEDED, this, [this](int end) { stylePieces(this, end); });
    applyTheme();
}

void ResultTextView::setUtf8Text(const QByteArray &bytes)
{
    m_shown = ++m_requested; // a text still being built is older than this one
    const bool readOnly = isReadOnly();
    setReadOnly(false);
    SendScintilla(SCI_SETUNDOCOLLECTION, 0UL);
    // Each change is announced with a copy of its text, which the
    // accessibility layer decodes to UTF-16: for megabytes, as long as
    // putting them in. Nothing else here listens.
    const bool announce = QAccessible::isActive();
    const long events = SendScintilla(SCI_GETMODEVENTMASK);
    if (!announce)
        SendScintilla(SCI_SETMODEVENTMASK, 0UL);
    SendScintilla(SCI_SETTEXT, 0UL, bytes.constData()); // a text table holds no NUL
    if (!announce)
        SendScintilla(SCI_SETMODEVENTMASK, static_cast<unsigned long>(events));
    SendScintilla(SCI_EMPTYUNDOBUFFER);
    SendScintilla(SCI_SETUNDOCOLLECTION, 1UL);
    setReadOnly(readOnly);
}

void ResultTextView::loadUtf8Text(std::function<QByteArray()> produce)
{
    const quint64 mine = ++m_requested;
    auto *loader = reinterpret_cast<ILoader *>(
        SendScintilla(SCI_CREATELOADER, 0UL, static_cast<long>(SC_DOCUMENTOPTION_DEFAULT)));
    if (!loader) {
        setUtf8Text(produce());
        emit textShown();
        return;
    }
    auto document = std::make_shared<LoaderReference>(loader);
    // One watcher a request: a dropped build finishes unseen and its document
    // goes with the watcher, or with the worker if that ends last.
    auto *watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, document, mine] {
        watcher->deleteLater();
        if (mine == m_requested)
            showLoaded(document->loader, watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(
        QThreadPool::globalInstance(), [produce = std::move(produce), document]() mutable {
            bool ok = true;
            try {
                const QByteArray bytes = produce();
                constexpr qsizetype Piece = qsizetype(1) << 30;
                for (qsizetype at = 0; ok && at < bytes.size(); at += Piece)
                    ok = document->loader->AddData(bytes.constData() + at, std::min(Piece, bytes.size() - at)) == 0;
            } catch (const std::bad_alloc &) {
                ok = false;
            }
            // What the text was made of is let go here, not on the GUI thread;
            // the document is released by whoever holds it last.
            produce = nullptr;
            document.reset();
            return ok;
        }));
}

void ResultTextView::showLoaded(void *loader, bool ok)
{
    m_shown = m_requested;
    if (!ok) {
        setUtf8Text(QByteArray());
        emit textShown();
        return;
    }
    const DocumentSettings settings = documentSettings(this);
    const long readOnly = SendScintilla(SCI_GETREADONLY);
    // The view takes its own reference; the loader's goes with its holder.
    SendScintilla(SCI_SETDOCPOINTER, 0UL, static_cast<ILoader *>(loader)->ConvertToDocument());
    applyDocumentSettings(this, settings);
    SendScintilla(SCI_SETREADONLY, static_cast<unsigned long>(readOnly));
    SendScintilla(SCI_SETUNDOCOLLECTION, 1UL);
    SendScintilla(SCI_EMPTYUNDOBUFFER);
    emit textShown();
}

void ResultTextView::applyTheme()
{
    const QPalette p = palette();
    setColor(p.color(QPalette::Text));
    setPaper(p.color(QPalette::Base));
    setSelectionBackgroundColor(p.color(QPalette::Highlight));
    setSelectionForegroundColor(p.color(QPalette::HighlightedText));
    copyStyle(this, 0, PieceStyle);
}

void ResultTextView::changeEvent(QEvent *event)
{
    QsciScintilla::changeEvent(event);
    if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange)
        applyTheme();
}

void ResultTextView::selectBlock(qint64 anchor, qint64 caret)
{
    SendScintilla(SetRectangularSelectionAnchor, static_cast<unsigned long>(anchor));
    SendScintilla(SetRectangularSelectionCaret, static_cast<unsigned long>(caret));
}

QString ResultTextView::selection() const
{
    // Older Scintilla counts the terminating NUL in the length; newer does not.
    const long length = SendScintilla(GetSelText, 0UL, static_cast<void *>(nullptr));
    if (length < 1)
        return {};
    QByteArray bytes(static_cast<qsizetype>(length) + 1, '\0');
    SendScintilla(GetSelText, 0UL, static_cast<void *>(bytes.data()));
    bytes.truncate(length);
    if (bytes.endsWith('\0'))
        bytes.chop(1);
    return QString::fromUtf8(bytes);
}

} // namespace tellmora
