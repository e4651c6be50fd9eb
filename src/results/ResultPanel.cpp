#include "results/ResultPanel.h"

#include "results/PlanView.h"
#include "results/ResultView.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QTime>

namespace tellmora {

ResultPanel::ResultPanel(QWidget *parent)
    : QTabWidget(parent)
    , m_resultView(new ResultView(this))
    , m_planView(new PlanView(this))
    , messages(new QPlainTextEdit(this))
{
    setDocumentMode(true);
    setTabPosition(QTabWidget::South);
    messages->setObjectName(QStringLiteral("messages"));
    messages->setReadOnly(true);
    messages->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    messages->setMaximumBlockCount(5000);
    addTab(m_resultView, tr("Results"));
    addTab(m_planView, tr("Plan"));
    addTab(messages, tr("Messages"));
}

void ResultPanel::showResults()
{
    setCurrentWidget(m_resultView);
}

void ResultPanel::showPlan()
{
    setCurrentWidget(m_planView);
}

void ResultPanel::showMessages()
{
    setCurrentWidget(messages);
}

void ResultPanel::log(const QString &text, bool error)
{
    const QString line = QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QLatin1String("  ") + text;
    if (!error) {
        messages->appendPlainText(line);
        return;
    }
    // Runs of blanks keep their width (the caret line under a server error
    // points at a column), while single blanks still let the line wrap.
    const QString escaped = line.toHtmlEscaped();
    QString html;
    html.reserve(escaped.size());
    for (qsizetype i = 0; i < escaped.size(); ++i) {
        const QChar c = escaped.at(i);
        if (c == QLatin1Char('\n'))
            html += QLatin1String("<br>");
        else if (c == QLatin1Char(' ') && (i == 0 || escaped.at(i - 1) == QLatin1Char(' ')
                                           || escaped.at(i - 1) == QLatin1Char('\n')))
            html += QLatin1String("&nbsp;");
        else
            html += c;
    }
    messages->appendHtml(QStringLiteral("<span style=\"color:#c62828\">%1</span>").arg(html));
}

} // namespace tellmora
