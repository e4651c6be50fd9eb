#pragma once

#include "catalog/Snapshot.h"
#include "catalog/language/Completion.h"
#include "catalog/language/Semantic.h"

#include <QFutureWatcher>
#include <QMutex>
#include <QObject>
#include <QPoint>
#include <QTimer>

#include <memory>
#include <vector>

class QKeyEvent;
class QMouseEvent;

namespace tellmora {

class CompletionPopup;
class SqlEditor;

// Completion, semantic marks, dwell tool tips and Control+click for one
// SqlEditor, which owns it and forwards its events here. Worker jobs run on
// the global thread pool with copies of the text; one watcher per kind
// follows the newest job, and results of an older text or caret are dropped.
class LanguageServices : public QObject
{
    Q_OBJECT

public:
    explicit LanguageServices(SqlEditor *editor);

    // Event hooks; true when the event was used and the editor must stop.
    bool keyPressBefore(QKeyEvent *event);
    void keyPressAfter(QKeyEvent *event);
    void keyRelease(QKeyEvent *event);
    bool mousePress(QMouseEvent *event);
    bool mouseRelease(QMouseEvent *event);
    void mouseMove(QMouseEvent *event);
    void focusOut();
    void leave();

    void refreshSemantics();
    QString explanationAt(qint64 position) const;
    const catalog::SemanticSpan *objectAt(qint64 position) const;
    void setupSemanticIndicators();

    void complete(bool explicitInvocation);
    void showCompletion();
    void applyCompletion(const catalog::CompletionItem &item);
    void analyzeVisible();
    void applySemantics();
    void updateLinkCursor(Qt::KeyboardModifiers modifiers, const QPoint &point);

    CompletionPopup *popup = nullptr;
    qint64 linkPressPosition = -1;
    QPoint linkPressPoint;
    QTimer completionTimer;
    QFutureWatcher<catalog::Completion> completionWatcher;
    quint64 completionRevision = 0;
    qint64 completionCaret = 0;
    qint64 completionStart = 0;
    bool completionExplicit = false;
    catalog::Completion lastCompletion;
    QTimer semanticTimer;
    QFutureWatcher<std::vector<catalog::SemanticSpan>> semanticWatcher;
    quint64 semanticRevision = 0;
    std::vector<catalog::SemanticSpan> spans;

    // The outline of the last text analysed: scrolling an unchanged text
    // reuses it instead of splitting the whole text again.
    struct OutlineCache
    {
        QMutex mutex;
        QByteArray text;
        bool withCreated = false;
        std::shared_ptr<const catalog::ScriptOutline> outline;
    };
    std::shared_ptr<OutlineCache> outlines() const { return m_outlines; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::shared_ptr<const catalog::Snapshot> snapshot() const;
    void dwellStart(int position, int x, int y);
    void startCompletionTimer(int milliseconds);
    void hidePopup();
    QPoint popupPoint(qint64 position) const;

    SqlEditor *m_editor;
    // The list on screen was computed for this text revision, caret and statement start.
    quint64 m_shownRevision = 0;
    qint64 m_shownCaret = -1;
    qint64 m_shownStart = 0;
    bool m_linkCursor = false;
    std::shared_ptr<OutlineCache> m_outlines = std::make_shared<OutlineCache>();
};

} // namespace tellmora
