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
    ui->summary->setText(
        inTransaction ? tr("These %n statement(s) will change %1 in the open transaction; commit it to keep them.",
                           nullptr, n)
                            .arg(target)
                      : tr("These %n statement(s) will change %1 and commit.", nullptr, n).arg(target));
    QStringList lines;
    lines.reserve(n);
    for (const QByteArray &statement : statements)
        lines << QString::fromUtf8(statement) + QLatin1Char(';');
    ui->statements->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    ui->statements->setPlainText(lines.join(QLatin1Char('\n')));
}

SaveChangesDialog::~SaveChangesDialog()
{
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
