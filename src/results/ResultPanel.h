#pragma once

#include <QTabWidget>

class QPlainTextEdit;
class QTimer;

namespace tellmora {

class PlanView;
class ResultView;

// The lower half of an editor page: Results, Plan and a time-stamped log.
class ResultPanel : public QTabWidget
{
    Q_OBJECT

public:
    explicit ResultPanel(QWidget *parent = nullptr);

    ResultView *resultView() const { return m_resultView; }
    PlanView *planView() const { return m_planView; }

    void showResults();
    void showPlan();
    void showMessages();
    // One line "HH:mm:ss  text"; errors in red, their text never read as markup.
    // Lines reach the view a moment later, many at once: a long script logs
    // thousands of lines and one view update each was costly.
    void log(const QString &text, bool error);
    // Puts the lines logged so far into the view now.
    void flushLog();

private:
    ResultView *m_resultView;
    PlanView *m_planView;
    QPlainTextEdit *messages;
    // Lines not yet in the view, each stamped when it was logged; errors
    // already hold their HTML.
    struct PendingLine
    {
        QString text;
        bool html;
    };
    QList<PendingLine> pending;
    // Cuts the oldest log blocks that the lines about to be added push past
    // the cap, and the oldest of those lines if they alone pass it.
    void makeRoom(QList<PendingLine> &lines);
    QTimer *logTimer;
    qint64 stampSecond = -1;
    QString stamp;
};

} // namespace tellmora
