#include "results/ResultTextView.h"

#include <QEvent>
#include <QFontDatabase>
#include <QPalette>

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
    applyTheme();
}

void ResultTextView::applyTheme()
{
    const QPalette p = palette();
    setColor(p.color(QPalette::Text));
    setPaper(p.color(QPalette::Base));
    setSelectionBackgroundColor(p.color(QPalette::Highlight));
    setSelectionForegroundColor(p.color(QPalette::HighlightedText));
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
