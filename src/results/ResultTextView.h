#pragma once

#include <Qsci/qsciscintilla.h>

#include <QByteArray>

#include <functional>

namespace tellmora {

// Read-only fixed-width text of results, plans and definitions; Alt+drag
// selects a rectangle so single columns of a text table can be copied.
class ResultTextView : public QsciScintilla
{
    Q_OBJECT

public:
    explicit ResultTextView(QWidget *parent = nullptr);

    // Replaces the text with UTF-8 bytes as they are, without a round trip
    // through a QString (what setText does): a wide text table is megabytes.
    void setUtf8Text(const QByteArray &bytes);
    // The same with bytes that produce makes on a worker thread, where they
    // also fill the new document: the text stays as it is until textShown. A
    // newer request, or setUtf8Text, drops one still under way.
    void loadUtf8Text(std::function<QByteArray()> produce);
    // A text asked for with loadUtf8Text is not shown yet.
    bool isLoading() const { return m_shown != m_requested; }
    // Colours from the current palette.
    void applyTheme();
    // Rectangular selection between two byte positions.
    void selectBlock(qint64 anchor, qint64 caret);
    // The selected text (all pieces of a block selection), empty when none.
    QString selection() const;

signals:
    // The text of the newest loadUtf8Text is in the view (empty when it did not fit).
    void textShown();

protected:
    void changeEvent(QEvent *event) override;

private:
    void showLoaded(void *loader, bool ok);

    quint64 m_requested = 0; // texts asked for so far
    quint64 m_shown = 0;     // the newest of them in the view
};

} // namespace tellmora
