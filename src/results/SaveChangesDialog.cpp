/*
 * Builds a dialog that shows the statements to be run. The constructor picks one of four summary
 * texts by statement count and by whether a transaction is open, then lists each statement, ending
 * in ';', in a fixed-width font. summary() and statementText() return what the widgets show.
 */
#include "results/SaveChangesDialog.h"

#include "ui_SaveChangesDialog.h"

#include <QFontDatabase>
#include <QStringList>

namespace tellmora {

SaveChangesDialog::SaveChangesDialog(const QString &target, const QList<QByteArray> &statements,
                                     bool inTransaction, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::SaveChangesDialog)
{
    ui->setupUi(this);
    const int n = int(statements.size());
    // Both English forms spelled out: a %n plural needs a translation to read right.
    QString summary;
    if (inTransaction)
        summary = n == 1 ? tr("This statement will change %1 in the open transaction; commit it to keep the change.")
                         : tr("These %1 statements will change %2 in the open transaction; commit it to keep them.");
    else
        summary = n == 1 ? tr("This statement will change %1 and commit.")
                         : tr("These %1 statements will change %2 and commit.");
    // With one statement, only %1 (the target) is filled in; otherwise %1 is the count and %2 the
    // target. For example, 3 statements with no transaction give "These 3 statements will change
    // schema.table and commit."
    ui->summary->setText(n == 1 ? summary.arg(target) : summary.arg(QString::number(n), target));
    QStringList lines;
    lines.reserve(n);
    for (const QByteArray &statement : statements)
        lines << QString::fromUtf8(statement) + QLatin1Char(';');
    ui->statements->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    ui->statements->setPlainText(lines.join(QLatin1Char('\n')));
}

SaveChangesDialog::~SaveChangesDialog()
{
    // ui was allocated in the constructor and is owned only by this dialog.
    delete ui;
}

QString SaveChangesDialog::summary() const
{
    return ui->summary->text();
}

QString SaveChangesDialog::statementText() const
{
    return ui->statements->toPlainText();
}

} // namespace tellmora
