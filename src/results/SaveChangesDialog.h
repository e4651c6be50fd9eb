#pragma once

#include <QByteArray>
#include <QDialog>
#include <QList>

namespace Ui {
class SaveChangesDialog;
}

namespace tellmora {

// Shows the statements that saving the edited rows will run and asks to go on.
class SaveChangesDialog : public QDialog
{
    Q_OBJECT

public:
    // target: "schema.table" as the user reads it (not quoted).
    SaveChangesDialog(const QString &target, const QList<QByteArray> &statements, bool inTransaction,
                      QWidget *parent = nullptr);
    ~SaveChangesDialog() override;

    QString summary() const;
    QString statementText() const;

private:
    Ui::SaveChangesDialog *ui;
};

} // namespace tellmora
