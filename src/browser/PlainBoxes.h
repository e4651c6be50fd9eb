#pragma once

#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <QWidget>

namespace tellmora {

// Profile names, server messages and paths must read as the literal text in
// every label of a dialog, never as markup.
inline void showLabelsAsPlainText(QWidget *dialog)
{
    const QList<QLabel *> labels = dialog->findChildren<QLabel *>();
    for (QLabel *label : labels)
        label->setTextFormat(Qt::PlainText);
}

inline QMessageBox *plainMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text,
                                    QMessageBox::StandardButtons buttons, QWidget *parent)
{
    auto *box = new QMessageBox(icon, title, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    return box;
}

} // namespace tellmora
