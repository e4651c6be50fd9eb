#pragma once

#include <QTabWidget>

class QPlainTextEdit;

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
    void log(const QString &text, bool error);

private:
    ResultView *m_resultView;
    PlanView *m_planView;
    QPlainTextEdit *messages;
};

} // namespace tellmora
