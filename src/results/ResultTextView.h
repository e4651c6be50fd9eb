#pragma once

#include <Qsci/qsciscintilla.h>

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
    // Colours from the current palette.
    void applyTheme();
    // Rectangular selection between two byte positions.
    void selectBlock(qint64 anchor, qint64 caret);
    // The selected text (all pieces of a block selection), empty when none.
    QString selection() const;

protected:
    void changeEvent(QEvent *event) override;
};

} // namespace tellmora
