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
