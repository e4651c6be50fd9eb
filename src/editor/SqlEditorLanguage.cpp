// The language-service members of SqlEditor; the machinery is LanguageServices.
#include "editor/LanguageServices.h"
#include "editor/SqlEditor.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace tellmora {

// Forwards to the LanguageServices object this editor holds; the same holds for explanationAt and
// objectAt below.
void SqlEditor::refreshSemantics()
{
    services->refreshSemantics();
}

QString SqlEditor::explanationAt(qint64 position) const
{
    return services->explanationAt(position);
}

const catalog::SemanticSpan *SqlEditor::objectAt(qint64 position) const
{
    return services->objectAt(position);
}

int SqlEditor::indicatorFor(catalog::SemanticSpan::Kind kind)
{
    // Each SemanticSpan kind gets its own indicator number, counted from 10 in the order of the
    // enum: a kind whose value is 2 uses indicator 12.
    return 10 + int(kind);
}

LanguageServices *SqlEditor::languageServices() const
{
    return services;
}

void SqlEditor::keyPressEvent(QKeyEvent *event)
{
    // When keyPressBefore returns true, it has consumed the key: QScintilla never sees it and
    // keyPressAfter is not called.
    if (services->keyPressBefore(event))
        return;
    QsciScintilla::keyPressEvent(event);
    // Runs after QScintilla has applied the key, so the services see the text and caret as the key
    // left them.
    services->keyPressAfter(event);
}

void SqlEditor::keyReleaseEvent(QKeyEvent *event)
{
    // The services see the release before QScintilla does.
    services->keyRelease(event);
    QsciScintilla::keyReleaseEvent(event);
}

void SqlEditor::mousePressEvent(QMouseEvent *event)
{
    // QScintilla gets the press only when the services did not take it; the release below follows
    // the same rule.
    if (!services->mousePress(event))
        QsciScintilla::mousePressEvent(event);
}

void SqlEditor::mouseReleaseEvent(QMouseEvent *event)
{
    if (!services->mouseRelease(event))
        QsciScintilla::mouseReleaseEvent(event);
}

void SqlEditor::mouseMoveEvent(QMouseEvent *event)
{
    QsciScintilla::mouseMoveEvent(event);
    // Runs after QScintilla has handled the move, so it sees the editor's updated state.
    services->mouseMove(event);
}

void SqlEditor::focusOutEvent(QFocusEvent *event)
{
    // The services react before QScintilla handles the loss of focus.
    services->focusOut();
    QsciScintilla::focusOutEvent(event);
}

void SqlEditor::leaveEvent(QEvent *event)
{
    QsciScintilla::leaveEvent(event);
    // Runs after QScintilla has handled the pointer leaving.
    services->leave();
}

} // namespace tellmora
