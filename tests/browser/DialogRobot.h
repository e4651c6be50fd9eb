#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>

namespace tellmora::test {

// Answers the dialogs and menus a widget opens, as each one is shown: password
// prompts from a queue of answers, questions from a queue of buttons; it records
// what it saw. Window-modal boxes (opened without blocking) are recorded and
// closed. Nothing is timed: every answer is posted when the dialog shows.
class DialogRobot : public QObject
{
public:
    struct Box
    {
        QString title;
        QString text;
        QString informativeText;
        bool plainText = false; // every label of the box shows plain text
        bool selectable = false; // the text of every label can be selected with the mouse
        // Every line of the text and the informative text shows on one line of its own
        // (a long word or command is not broken).
        bool linesWhole = false;
    };

    QList<std::optional<QString>> promptAnswers; // nullopt: Cancel
    QStringList prompts;                         // labels of the prompts shown
    QList<bool> promptsPlain;                    // their labels show plain text
    QList<QMessageBox::StandardButton> questionAnswers;
    QList<Box> questions; // boxes run with exec()
    QList<Box> notices;   // boxes opened with open()
    QList<QStringList> menus;
    // Called for any other dialog (after it showed); it must close the dialog.
    std::function<void(QDialog *)> onDialog;

    DialogRobot() { qApp->installEventFilter(this); }
    ~DialogRobot() override { qApp->removeEventFilter(this); }

    // A menu as text: "&Text" for enabled actions, "(&Text)" for disabled ones,
    // "-" for separators.
    static QStringList describe(const QMenu *menu)
    {
        QStringList items;
        for (const QAction *action : menu->actions()) {
            if (action->isSeparator())
                items << QStringLiteral("-");
            else if (action->isEnabled())
                items << action->text();
            else
                items << QLatin1Char('(') + action->text() + QLatin1Char(')');
        }
        return items;
    }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() != QEvent::Show || !object->isWidgetType())
            return false;
        QPointer<QWidget> widget = static_cast<QWidget *>(object);
        if (qobject_cast<QInputDialog *>(object) || qobject_cast<QMessageBox *>(object)
            || qobject_cast<QMenu *>(object) || qobject_cast<QDialog *>(object)) {
            QMetaObject::invokeMethod(
                this, [this, widget] { if (widget) handle(widget); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    static bool allSelectable(const QWidget *widget)
    {
        const QList<QLabel *> labels = widget->findChildren<QLabel *>();
        for (const QLabel *label : labels) {
            if (!label->text().isEmpty() && !(label->textInteractionFlags() & Qt::TextSelectableByMouse))
                return false;
        }
        return true;
    }

    static bool linesFit(const QWidget *widget)
    {
        const QList<QLabel *> labels = widget->findChildren<QLabel *>();
        for (const QLabel *label : labels) {
            const int width = label->contentsRect().width() - 2 * label->margin();
            for (const QString &line : label->text().split(QLatin1Char('\n'))) {
                // A wrapped label breaks between words only: a line whose words each fit
                // may wrap; a word wider than the label, or any line of an unwrapped one, may not.
                const QStringList pieces = label->wordWrap() ? line.split(QLatin1Char(' ')) : QStringList{line};
                for (const QString &piece : pieces) {
                    if (label->fontMetrics().horizontalAdvance(piece) > width)
                        return false;
                }
            }
        }
        return true;
    }

    static bool allPlain(const QWidget *widget)
    {
        const QList<QLabel *> labels = widget->findChildren<QLabel *>();
        for (const QLabel *label : labels) {
            if (!label->text().isEmpty() && label->textFormat() != Qt::PlainText)
                return false;
        }
        return true;
    }

    // The prompt's label as the user reads it: beside a buddy, "&&" shows as
    // "&" and a single '&' marks a shortcut.
    static QString shownText(const QInputDialog *prompt)
    {
        const QLabel *label = prompt->findChild<QLabel *>();
        if (!label || !label->buddy())
            return prompt->labelText();
        QString shown;
        const QString text = label->text();
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text[i] == QLatin1Char('&') && i + 1 < text.size())
                ++i;
            shown += text[i];
        }
        return shown;
    }

    void handle(QWidget *widget)
    {
        if (!widget->isVisible())
            return;
        if (auto *menu = qobject_cast<QMenu *>(widget)) {
            menus << describe(menu);
            menu->close();
        } else if (auto *prompt = qobject_cast<QInputDialog *>(widget)) {
            prompts << shownText(prompt);
            promptsPlain << allPlain(prompt);
            const std::optional<QString> answer =
                promptAnswers.isEmpty() ? std::nullopt : promptAnswers.takeFirst();
            if (answer) {
                prompt->setTextValue(*answer);
                prompt->accept();
            } else {
                prompt->reject();
            }
        } else if (auto *box = qobject_cast<QMessageBox *>(widget)) {
            const Box seen{box->windowTitle(), box->text(), box->informativeText(), allPlain(box),
                           allSelectable(box), linesFit(box)};
            if (box->windowModality() == Qt::WindowModal) {
                notices << seen;
                box->close();
                return;
            }
            questions << seen;
            const QMessageBox::StandardButton answer = questionAnswers.isEmpty()
                ? QMessageBox::No
                : questionAnswers.takeFirst();
            if (QAbstractButton *button = box->button(answer))
                button->click();
            else
                box->reject();
        } else if (auto *dialog = qobject_cast<QDialog *>(widget)) {
            if (onDialog)
                onDialog(dialog);
            else
                dialog->reject();
        }
    }
};

} // namespace tellmora::test
