/*
 * Runs SQL completion and semantic highlighting on pool threads and uses a result only if the
 * editor's revision, recorded at launch, still matches. For completion, typing restarts a short
 * timer; complete() cuts out the statement around the caret and runs catalog::complete.
 * showCompletion filters the result into the popup, and applyCompletion replaces the typed range
 * in one undo step. For highlighting, edits and vertical scrolls restart a 200 ms timer;
 * analyzeVisible analyzes the visible lines plus a margin, and applySemantics redraws indicators
 * 10 to 20. The stored spans also feed the dwell tool tips and Ctrl+click object activation.
 */
#include "editor/LanguageServices.h"

#include "catalog/ObjectKind.h"
#include "editor/CompletionPopup.h"
#include "editor/SqlEditor.h"
#include "editor/SqlLexer.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QTextDocument>
#include <QToolTip>
#include <QtConcurrent>

namespace tellmora {

namespace {

using Sci = QsciScintillaBase;

// applySemantics clears only this range before filling, so a span whose indicator lies outside it
// would keep its old marks.
constexpr int FirstSemanticIndicator = 10;
constexpr int LastSemanticIndicator = 20;

// Runs on a pool thread. Without a snapshot it completes against a default-constructed one, kept
// for the life of the program.
catalog::Completion completionTask(const QByteArray &statement, qint64 caret,
                                   const std::shared_ptr<const catalog::Snapshot> &snapshot)
{
    static const catalog::Snapshot empty;
    return catalog::complete(statement, caret, snapshot ? *snapshot : empty);
}

// Reuses the cached outline when the document bytes are identical and the cached outline includes
// created objects whenever this run wants them. An outline built with them also serves a run
// without them, but not the reverse.
std::vector<catalog::SemanticSpan> semanticTask(const QByteArray &document,
                                                const std::shared_ptr<const catalog::Snapshot> &snapshot,
                                                qint64 from, qint64 to,
                                                const std::shared_ptr<LanguageServices::OutlineCache> &cache)
{
    const bool withCreated = snapshot != nullptr;
    std::shared_ptr<const catalog::ScriptOutline> outline;
    {
        const QMutexLocker locker(&cache->mutex);
        if (cache->outline && (cache->withCreated || !withCreated) && cache->text == document)
            outline = cache->outline;
    }
    // The outline is built outside the lock, so other tasks are not blocked meanwhile. Two tasks
    // may build one each, and the last to store it owns the cache.
    if (!outline) {
        outline = std::make_shared<const catalog::ScriptOutline>(catalog::outlineScript(document, withCreated));
        const QMutexLocker locker(&cache->mutex);
        cache->text = document;
        cache->withCreated = withCreated;
        cache->outline = outline;
    }
    return catalog::analyzeScript(document, *outline, snapshot.get(), from, to);
}

// Characters after which typing goes on completing a name.
bool continuesWord(const QString &text)
{
    // Empty texts (keys that type nothing) and texts of more than one character never continue a
    // word.
    if (text.size() != 1)
        return false;
    const QChar c = text.front();
    // In ASCII, letters, digits, underscore, dot and double quote continue; all other ASCII ends
    // the word. Beyond ASCII, any letter or digit continues.
    if (c.unicode() < 128)
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') || c == QLatin1Char('.')
            || c == QLatin1Char('"');
    return c.isLetterOrNumber();
}

// Dark when the palette's base colour has a lightness under 128 on the 0–255 scale.
bool dark()
{
    return QApplication::palette().color(QPalette::Base).lightness() < 128;
}

} // namespace

LanguageServices::LanguageServices(SqlEditor *editor)
    : QObject(editor)
    , m_editor(editor)
{
    // The popup is parented to the editor. The filter lets the indicator colours follow palette
    // changes.
    popup = new CompletionPopup(editor);
    setupSemanticIndicators();
    editor->installEventFilter(this);

    semanticTimer.setSingleShot(true);
    semanticTimer.setInterval(200);
    connect(&semanticTimer, &QTimer::timeout, this, &LanguageServices::analyzeVisible);
    // Each edit and each vertical scroll restarts the timer, so analysis runs 200 ms after the
    // last of them, not once per keystroke.
    connect(editor, &QsciScintilla::textChanged, this, [this] {
        semanticTimer.start(200);
    });
    connect(editor, &QsciScintillaBase::SCN_UPDATEUI, this, [this](int updated) {
        if (updated & Sci::SC_UPDATE_V_SCROLL)
            semanticTimer.start(200);
    });
    connect(&semanticWatcher, &QFutureWatcherBase::finished, this, &LanguageServices::applySemantics);

    // Dwell tool tips start after the pointer rests for 500 ms.
    editor->SendScintilla(Sci::SCI_SETMOUSEDWELLTIME, 500UL);
    connect(editor, &QsciScintillaBase::SCN_DWELLSTART, this, &LanguageServices::dwellStart);
    // Showing empty text hides any tip that is shown.
    connect(editor, &QsciScintillaBase::SCN_DWELLEND, this, [] { QToolTip::showText(QPoint(), QString()); });

    completionTimer.setSingleShot(true);
    // Timer-started requests are not explicit, so showCompletion applies its show-or-hide rules to
    // them.
    connect(&completionTimer, &QTimer::timeout, this, [this] { complete(false); });
    connect(&completionWatcher, &QFutureWatcherBase::finished, this, &LanguageServices::showCompletion);
    connect(popup, &CompletionPopup::accepted, this, &LanguageServices::applyCompletion);
}

// Null when the editor has no provider or the provider gives none; the tasks then run without
// catalog data.
std::shared_ptr<const catalog::Snapshot> LanguageServices::snapshot() const
{
    return m_editor->snapshotProvider ? m_editor->snapshotProvider() : nullptr;
}

// Gives each of indicators 10 to 20 a style and a colour. Rows 10–15 use fixed pairs chosen by the
// theme, 16 uses the palette's text colour, and 17–20 use SqlLexer colours. Rerun whenever the
// palette changes.
void LanguageServices::setupSemanticIndicators()
{
    const bool isDark = dark();
    const QColor text = QApplication::palette().color(QPalette::Text);
    struct Row
    {
        int indicator;
        int style;
        QColor color;
    };
    const Row rows[] = {
        {10, Sci::INDIC_TEXTFORE, QColor(isDark ? "#4fd1c5" : "#00796b")},
        {11, Sci::INDIC_TEXTFORE, QColor(isDark ? "#4fd1c5" : "#00796b")},
        {12, Sci::INDIC_TEXTFORE, QColor(isDark ? "#e3a86c" : "#8a4b08")},
        {13, Sci::INDIC_TEXTFORE, QColor(isDark ? "#b392f0" : "#6f42c1")},
        {14, Sci::INDIC_SQUIGGLEPIXMAP, QColor(isDark ? "#f2b84b" : "#d98c00")},
        {15, Sci::INDIC_SQUIGGLEPIXMAP, QColor(isDark ? "#f2b84b" : "#d98c00")},
        {16, Sci::INDIC_TEXTFORE, text},
        {17, Sci::INDIC_TEXTFORE, SqlLexer::color(2, isDark)},
        {18, Sci::INDIC_TEXTFORE, SqlLexer::color(7, isDark)},
        {19, Sci::INDIC_TEXTFORE, SqlLexer::color(1, isDark)},
        {20, Sci::INDIC_TEXTFORE, SqlLexer::color(10, isDark)},
    };
    for (const Row &row : rows) {
        m_editor->SendScintilla(Sci::SCI_INDICSETSTYLE, static_cast<unsigned long>(row.indicator), long(row.style));
        m_editor->SendScintilla(Sci::SCI_INDICSETFORE, static_cast<unsigned long>(row.indicator), row.color);
    }
}

// Reapplies the indicator colours on either kind of palette change, because setup reads the
// palette only when it runs. The event is never consumed.
bool LanguageServices::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_editor
        && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange))
        setupSemanticIndicators();
    return QObject::eventFilter(watched, event);
}

void LanguageServices::startCompletionTimer(int milliseconds)
{
    completionTimer.start(milliseconds);
}

void LanguageServices::hidePopup()
{
    popup->hide();
}

// Runs before the editor handles a key; true means the key is used up. Ctrl on its own updates the
// link cursor at once, without waiting for the mouse to move. The popup sees the key first, but it
// passes on every Ctrl combination, so Ctrl+Space always starts an explicit completion.
bool LanguageServices::keyPressBefore(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Control)
        updateLinkCursor(Qt::ControlModifier, m_editor->viewport()->mapFromGlobal(QCursor::pos()));
    if (popup->handleKey(event))
        return true;
    if (event->key() == Qt::Key_Space && (event->modifiers() & Qt::ControlModifier)) {
        complete(true);
        return true;
    }
    return false;
}

void LanguageServices::keyPressAfter(QKeyEvent *event)
{
    // Word characters schedule a completion: 30 ms while the list is open, 150 ms while it is
    // closed. Each key restarts the timer, so a burst of typing ends in a single request.
    if (continuesWord(event->text())) {
        startCompletionTimer(popup->isVisible() ? 30 : 150);
        return;
    }
    // Backspace refreshes an open list. With the list closed, a Backspace that carries text
    // cancels any pending request.
    if (event->key() == Qt::Key_Backspace) {
        if (popup->isVisible()) {
            startCompletionTimer(30);
        } else if (!event->text().isEmpty()) {
            completionTimer.stop();
            hidePopup();
        }
        return;
    }
    // Other keys that type text, and Home, End, Left and Right, cancel the pending request and
    // close the list. Keys without text, such as Shift, leave the list alone.
    const int key = event->key();
    if (!event->text().isEmpty() || key == Qt::Key_Home || key == Qt::Key_End || key == Qt::Key_Left
        || key == Qt::Key_Right) {
        completionTimer.stop();
        hidePopup();
    }
}

// Releasing Ctrl turns the link cursor back into the text cursor.
void LanguageServices::keyRelease(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Control)
        updateLinkCursor(Qt::NoModifier, m_editor->viewport()->mapFromGlobal(QCursor::pos()));
}

// Completes only the statement around the caret, with the caret made relative to its start. For
// example, a statement at bytes 100–140 with the caret at 112 is completed at offset 12. The
// revision, caret, start and explicitness are stored, so showCompletion can tell whether the
// result still fits.
void LanguageServices::complete(bool explicitInvocation)
{
    // This request supersedes one that typing left pending: that one would replace an
    // explicitly asked list by the list typing alone may not show.
    completionTimer.stop();
    const QByteArray document = m_editor->utf8Text();
    const qint64 caret = m_editor->cursorPosition();
    const auto bounds = SqlEditor::completionBounds(document, caret);
    if (!bounds) {
        // Data being typed, not SQL: nothing to offer, as in a string.
        completionTimer.stop();
        hidePopup();
        return;
    }
    const auto [start, end] = *bounds;
    completionStart = start;
    completionRevision = m_editor->revision;
    completionCaret = caret;
    completionExplicit = explicitInvocation;
    const QByteArray statement = document.mid(start, end - start);
    // The arguments are passed by value to the pool thread. setFuture makes the watcher follow
    // only this newest request.
    completionWatcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), completionTask, statement,
                                                  caret - start, snapshot()));
}

QPoint LanguageServices::popupPoint(qint64 position) const
{
    // Global point below the line holding position: the position's x, and the top of its line plus
    // that line's height.
    const unsigned long at = static_cast<unsigned long>(position);
    const int x = int(m_editor->SendScintilla(Sci::SCI_POINTXFROMPOSITION, 0UL, long(at)));
    const long line = m_editor->SendScintilla(Sci::SCI_LINEFROMPOSITION, at);
    const int y = int(m_editor->SendScintilla(Sci::SCI_POINTYFROMPOSITION, 0UL, long(at))
                      + m_editor->SendScintilla(Sci::SCI_TEXTHEIGHT, static_cast<unsigned long>(line)));
    return m_editor->viewport()->mapToGlobal(QPoint(x, y));
}

void LanguageServices::showCompletion()
{
    // Dropped when the text or the caret has moved since the request.
    if (completionRevision != m_editor->revision || completionCaret != m_editor->cursorPosition())
        return;
    const catalog::Completion result = completionWatcher.result();
    // No items or no completion context closes the list.
    if (result.items.empty() || result.context == catalog::Completion::Context::None) {
        hidePopup();
        return;
    }
    // A list started by typing shows only once the prefix is longer than two characters, or right
    // after a dot: "sel" shows, "se" does not, "s." shows. A single non-snippet candidate equal to
    // the typed word, ignoring case, is not shown.
    if (!completionExplicit) {
        const qint64 caret = m_editor->cursorPosition();
        const bool dot = caret > 0
            && m_editor->SendScintilla(Sci::SCI_GETCHARAT, static_cast<unsigned long>(caret - 1)) == '.';
        bool show = result.prefix.size() > 2 || dot;
        if (result.items.size() == 1
            && result.items.front().label.compare(result.prefix, Qt::CaseInsensitive) == 0
            && result.items.front().kind != catalog::CompletionItem::Kind::Snippet)
            show = false;
        if (!show) {
            hidePopup();
            return;
        }
    }
    // Records what is on screen, so applyCompletion can check the choice against the text as it is
    // then and find the range to replace.
    lastCompletion = result;
    m_shownRevision = completionRevision;
    m_shownCaret = completionCaret;
    m_shownStart = completionStart;
    popup->showItems(result.items, result.prefix, popupPoint(completionStart + result.replaceFrom));
}

void LanguageServices::applyCompletion(const catalog::CompletionItem &chosen)
{
    // Replaces replaceFrom..replaceTo of the shown statement with insertText in one undo action.
    // The caret goes to cursorOffset within the insert, or else after it.
    catalog::CompletionItem item = chosen;
    catalog::Completion shown = lastCompletion;
    qint64 start = m_shownStart;
    const qint64 caret = m_editor->cursorPosition();
    if (m_shownRevision != m_editor->revision || m_shownCaret != caret) {
        // The list on screen belongs to an older text or caret: ask again here
        // and apply the choice only when it is still offered.
        const QByteArray document = m_editor->utf8Text();
        const auto bounds = SqlEditor::completionBounds(document, caret);
        if (!bounds)
            return;
        const auto [from, to] = *bounds;
        shown = completionTask(document.mid(from, to - from), caret - from, snapshot());
        start = from;
        const auto same = std::find_if(shown.items.begin(), shown.items.end(), [&](const catalog::CompletionItem &i) {
            return i.kind == item.kind && i.label == item.label;
        });
        // When the choice is no longer offered, the fresh list takes the old one's place if it has
        // anything to offer. Otherwise nothing is inserted, and the popup stays hidden, because
        // accept hid it before emitting.
        if (shown.context == catalog::Completion::Context::None || same == shown.items.end()) {
            if (!shown.items.empty() && shown.context != catalog::Completion::Context::None) {
                lastCompletion = shown;
                m_shownRevision = m_editor->revision;
                m_shownCaret = caret;
                m_shownStart = start;
                popup->showItems(shown.items, shown.prefix, popupPoint(start + shown.replaceFrom));
            }
            return;
        }
        // Its text and caret offset as they are now (a snippet's case follows the prefix).
        item = *same;
    }

    const QByteArray bytes = item.insertText.toUtf8();
    // Statement offsets are bytes of the UTF-8 text, the same unit as Scintilla positions.
    const qint64 targetStart = start + shown.replaceFrom;
    const qint64 targetEnd = start + shown.replaceTo;
    m_editor->SendScintilla(Sci::SCI_BEGINUNDOACTION);
    m_editor->SendScintilla(Sci::SCI_SETTARGETRANGE, static_cast<unsigned long>(targetStart), long(targetEnd));
    m_editor->SendScintilla(Sci::SCI_REPLACETARGET, static_cast<unsigned long>(bytes.size()), bytes.constData());
    m_editor->SendScintilla(Sci::SCI_ENDUNDOACTION);
    qint64 caretAfter = targetStart + bytes.size();
    // cursorOffset counts QString characters, so the part before it is converted to get bytes. For
    // example, insertText "é()" with offset 2 puts the caret 3 bytes after targetStart.
    if (item.cursorOffset >= 0)
        caretAfter = targetStart + item.insertText.left(item.cursorOffset).toUtf8().size();
    m_editor->SendScintilla(Sci::SCI_GOTOPOS, static_cast<unsigned long>(caretAfter));
}

void LanguageServices::refreshSemantics()
{
    // Zero delay: the analysis runs from the event loop, and any pending timer start merges into
    // this one.
    semanticTimer.start(0);
}

void LanguageServices::analyzeVisible()
{
    const long first = m_editor->SendScintilla(
        Sci::SCI_DOCLINEFROMVISIBLE, static_cast<unsigned long>(m_editor->SendScintilla(Sci::SCI_GETFIRSTVISIBLELINE)));
    const long rows = m_editor->SendScintilla(Sci::SCI_LINESONSCREEN);
    const long last = std::max(0L, long(m_editor->lines()) - 1);
    const qint64 from = m_editor->SendScintilla(Sci::SCI_POSITIONFROMLINE, static_cast<unsigned long>(std::max(first - 50, 0L)));
    const qint64 to = m_editor->SendScintilla(Sci::SCI_GETLINEENDPOSITION,
                                              static_cast<unsigned long>(std::min(first + rows + 50, last)));
    semanticRevision = m_editor->revision;
    semanticWatcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), semanticTask, m_editor->utf8Text(),
                                                snapshot(), from, to, m_outlines));
}

void LanguageServices::applySemantics()
{
    // A stale result is dropped; the edit that made it stale has already restarted the timer.
    if (semanticRevision != m_editor->revision)
        return;
    spans = semanticWatcher.result();
    const long length = m_editor->SendScintilla(Sci::SCI_GETLENGTH);
    // Every semantic indicator is cleared over the whole document, so marks outside the newly
    // analyzed lines go as well. The stored spans are replaced in the same way.
    for (int indicator = FirstSemanticIndicator; indicator <= LastSemanticIndicator; ++indicator) {
        m_editor->SendScintilla(Sci::SCI_SETINDICATORCURRENT, static_cast<unsigned long>(indicator));
        m_editor->SendScintilla(Sci::SCI_INDICATORCLEARRANGE, 0UL, length);
    }
    for (const catalog::SemanticSpan &span : spans) {
        m_editor->SendScintilla(Sci::SCI_SETINDICATORCURRENT,
                                static_cast<unsigned long>(SqlEditor::indicatorFor(span.kind)));
        m_editor->SendScintilla(Sci::SCI_INDICATORFILLRANGE, static_cast<unsigned long>(span.start), long(span.length));
    }
}

QString LanguageServices::explanationAt(qint64 position) const
{
    // Error marks win over semantic text at the same position. Ranges are half-open: a span at 10
    // with length 5 covers 10 to 14. Embedded-body spans are never used here.
    for (const SqlEditor::ErrorMark &mark : m_editor->errors) {
        if (mark.start <= position && position < mark.end && !mark.message.isEmpty())
            return mark.message;
    }
    for (const catalog::SemanticSpan &span : spans) {
        if (span.start <= position && position < span.start + span.length && !span.text.isEmpty()
            && span.kind != catalog::SemanticSpan::EmbeddedBody)
            return span.text;
    }
    return QString();
}

const catalog::SemanticSpan *LanguageServices::objectAt(qint64 position) const
{
    // Only spans with a non-zero oid count as objects; the first in list order wins.
    for (const catalog::SemanticSpan &span : spans) {
        if (span.start <= position && position < span.start + span.length && span.oid != 0)
            return &span;
    }
    return nullptr;
}

void LanguageServices::dwellStart(int position, int x, int y)
{
    // Scintilla reports -1 when the pointer is not near any text.
    if (position < 0)
        return;
    const QString text = explanationAt(position);
    if (text.isEmpty())
        return;
    // Server messages and catalog names are shown as the text they are.
    QToolTip::showText(m_editor->viewport()->mapToGlobal(QPoint(x, y)), Qt::convertFromPlainText(text, Qt::WhiteSpacePre),
                       m_editor->viewport(), QRect());
}

void LanguageServices::updateLinkCursor(Qt::KeyboardModifiers modifiers, const QPoint &point)
{
    bool wanted = false;
    // The hand cursor shows only with Ctrl alone, so Ctrl+Shift does not count, and only over an
    // object span. A point away from text gives -1 and no hand.
    if (modifiers == Qt::ControlModifier) {
        const long position = m_editor->SendScintilla(Sci::SCI_POSITIONFROMPOINTCLOSE,
                                                      static_cast<unsigned long>(point.x()), long(point.y()));
        wanted = position >= 0 && objectAt(position);
    }
    // Only undo our own hand, so QScintilla's cursors over the margins stay.
    if (wanted == m_linkCursor)
        return;
    m_linkCursor = wanted;
    m_editor->viewport()->setCursor(wanted ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

bool LanguageServices::mousePress(QMouseEvent *event)
{
    // Any press clears the remembered link. Only a Ctrl+left press on an object is used up and
    // remembered; activation waits for the release.
    linkPressPosition = -1;
    if (event->modifiers() != Qt::ControlModifier || event->button() != Qt::LeftButton)
        return false;
    const QPoint point = event->position().toPoint();
    const long position = m_editor->SendScintilla(Sci::SCI_POSITIONFROMPOINTCLOSE,
                                                  static_cast<unsigned long>(point.x()), long(point.y()));
    if (position < 0 || !objectAt(position))
        return false;
    linkPressPosition = position;
    linkPressPoint = point;
    event->accept();
    return true;
}

bool LanguageServices::mouseRelease(QMouseEvent *event)
{
    const qint64 pressed = linkPressPosition;
    linkPressPosition = -1;
    // Only a release that follows a remembered link press is handled here.
    if (pressed < 0 || event->button() != Qt::LeftButton)
        return false;
    const QPoint delta = event->position().toPoint() - linkPressPoint;
    // Activates only if the release is within 4 pixels (Manhattan) of the press. For example, 3
    // right and 2 down makes 5, which cancels it. The release is used up either way, matching the
    // press. The name emitted is the document text under the span.
    if (delta.manhattanLength() <= 4) {
        if (const catalog::SemanticSpan *span = objectAt(pressed)) {
            const QByteArray document = m_editor->utf8Text();
            const QString name = QString::fromUtf8(document.mid(span->start, span->length));
            emit m_editor->objectActivated(span->oid, catalog::relationKind(span->relkind), name);
        }
    }
    event->accept();
    return true;
}

void LanguageServices::mouseMove(QMouseEvent *event)
{
    // Following the modifiers on each move keeps the cursor right when Ctrl is pressed or released
    // outside the editor.
    updateLinkCursor(event->modifiers(), event->position().toPoint());
}

void LanguageServices::focusOut()
{
    // Leaves the popup open while the pointer is over it, so a click on a row can still reach
    // accept.
    if (!popup->geometry().contains(QCursor::pos()))
        hidePopup();
}

void LanguageServices::leave()
{
    // Leaving the viewport drops the hand cursor, because no mouse move will arrive to clear it.
    if (m_linkCursor) {
        m_linkCursor = false;
        m_editor->viewport()->setCursor(Qt::IBeamCursor);
    }
}

} // namespace tellmora
