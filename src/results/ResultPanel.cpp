#include "results/ResultPanel.h"

#include "results/PlanView.h"
#include "results/ResultView.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QDateTime>
#include <QTime>
#include <QTimer>

#include <algorithm>

namespace tellmora {

ResultPanel::ResultPanel(QWidget *parent)
    : QTabWidget(parent)
    , m_resultView(new ResultView(this))
    , m_planView(new PlanView(this))
    , messages(new QPlainTextEdit(this))
    , logTimer(new QTimer(this))
{
    // Short enough to look immediate, long enough to gather many lines.
    logTimer->setSingleShot(true);
    logTimer->setInterval(50);
    connect(logTimer, &QTimer::timeout, this, &ResultPanel::flushLog);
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
    // Formatting the local time is dear; it changes once a second.
    const qint64 second = QDateTime::currentMSecsSinceEpoch() / 1000;
    if (second != stampSecond) {
        stampSecond = second;
        stamp = QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QLatin1String("  ");
    }
    const QString line = stamp + text;
    if (!logTimer->isActive())
        logTimer->start();
    if (!error) {
        pending.append({line, false});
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
    pending.append({QStringLiteral("<span style=\"color:#c62828\">%1</span>").arg(html), true});
}

void ResultPanel::flushLog()
{
    logTimer->stop();
    QList<PendingLine> lines = std::exchange(pending, {});
    if (lines.isEmpty())
        return;
    makeRoom(lines);
    // A run of plain lines goes in as one text: each line feed starts a block,
    // just as one append per line would, and the view updates once.
    QString plain;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const PendingLine &line = lines.at(i);
        if (line.html) {
            messages->appendHtml(line.text);
            continue;
        }
        plain = line.text;
        while (i + 1 < lines.size() && !lines.at(i + 1).html)
            plain += QLatin1Char('\n') + lines.at(++i).text;
        // A block appended after a red line takes its colour: give the plain
        // run the default format again.
        QTextCursor end(messages->document());
        end.movePosition(QTextCursor::End);
        const bool tinted = end.charFormat().hasProperty(QTextFormat::ForegroundBrush);
        messages->appendPlainText(plain);
        if (!tinted)
            continue;
        QTextBlock first = messages->document()->lastBlock();
        for (qsizetype n = plain.count(QLatin1Char('\n')); n > 0 && first.previous().isValid(); --n)
            first = first.previous();
        QTextCursor run(messages->document());
        run.setPosition(first.position());
        run.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        run.setCharFormat(QTextCharFormat());
    }
}

void ResultPanel::makeRoom(QList<PendingLine> &lines)
{
    // The log keeps its last maximumBlockCount() blocks. Left to the document,
    // every append past the cap lays out each block it drops, which made one
    // flush of a long script's log take tens of milliseconds. Here the blocks
    // that would go are cut in one piece, and lines that would go at once are
    // never added. Counts may fall short (an error line's breaks stay in its
    // block), never over: the document still trims whatever is left over.
    const int cap = messages->maximumBlockCount();
    if (cap <= 0)
        return;
    auto blocksOf = [](const PendingLine &line) {
        return line.html ? qsizetype(1) : 1 + line.text.count(QLatin1Char('\n'));
    };
    qsizetype incoming = 0;
    qsizetype first = lines.size();
    while (first > 0 && incoming < cap)
        incoming += blocksOf(lines.at(--first));
    lines.remove(0, first);

    QTextDocument *document = messages->document();
    const qsizetype present = document->isEmpty() ? 0 : document->blockCount();
    const qsizetype excess = std::min(present + incoming - cap, present);
    if (excess <= 0)
        return;
    QTextCursor cut(document);
    if (excess < document->blockCount())
        cut.setPosition(document->findBlockByNumber(int(excess)).position(), QTextCursor::KeepAnchor);
    else
        cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    // As the document does it: the new first block keeps its character format.
    const QTextCharFormat format = cut.blockCharFormat();
    cut.removeSelectedText();
    cut.setBlockCharFormat(format);
}

} // namespace tellmora
