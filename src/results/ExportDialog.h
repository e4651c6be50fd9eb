#pragma once

#include "catalog/rows/Export.h"

#include <QDialog>

namespace Ui {
class ExportDialog;
}

namespace tellmora {

// Collects what to export and where; it exports nothing itself.
class ExportDialog : public QDialog
{
    Q_OBJECT

public:
    struct Counts
    {
        int fetched = 0;
        int selected = 0;
        bool partial = false; // all rows means running the query again
    };
    enum Scope : int { Fetched = 0, Selected = 1, All = 2 };

    ExportDialog(const Counts &counts, const QString &table, QWidget *parent = nullptr);
    ~ExportDialog() override;

    int scope() const;
    catalog::ExportFormat format() const;
    catalog::ExportOptions options() const;
    bool toClipboard() const;
    QString path() const;

    void accept() override;
    void browse();
    void updateEnabled();

    static void setLastFormat(catalog::ExportFormat format);

private:
    Ui::ExportDialog *ui;
    Counts counts;
};

} // namespace tellmora
