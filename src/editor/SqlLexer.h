#pragma once

#include "sql/Tokenizer.h"

#include <QByteArrayView>
#include <QColor>
#include <QFont>
#include <QString>

#include <Qsci/qscilexercustom.h>

#include <vector>

namespace tellmora {

// Colours and folds the SQL editor's text. Styling runs the tokenizer line by
// line and keeps the tokenizer state at each line's end in Scintilla's line
// state, so that any later request can resume at any line.
class SqlLexer : public QsciLexerCustom
{
    Q_OBJECT

public:
    enum Style {
        Default = 0,
        Comment = 1,
        Keyword = 2,
        UnreservedKeyword = 3,
        Type = 4,
        Identifier = 5,
        QuotedIdentifier = 6,
        String = 7,
        DollarQuote = 8,
        DollarString = 9,
        Number = 10,
        Operator = 11,
        Punctuation = 12,
        Parameter = 13,
        PsqlVariable = 14,
        PsqlCommand = 15,
        Unknown = 16,
    };
    static constexpr int StyleCount = 17;

    explicit SqlLexer(QObject *parent = nullptr);

    const char *language() const override;
    QString description(int style) const override;
    QColor defaultColor(int style) const override;
    QFont defaultFont(int style) const override;
    QColor defaultPaper(int style) const override;
    const char *wordCharacters() const override;
    void styleText(int start, int end) override;

    // Recomputes dark from the application palette and sets every style's
    // colours anew (QsciLexer keeps the colours it read first otherwise).
    void refreshPalette();

    using QsciLexer::color;
    static QColor color(int style, bool dark);
    static int styleFor(const sql::Token &token, QByteArrayView line);
    static int stateDepth(const sql::LexState &state);
    static int foldDepthAfter(const std::vector<sql::Token> &tokens, QByteArrayView line, int depth,
                              const sql::LexState &stateAtLineStart);
    static int encode(const sql::LexState &state);
    static sql::LexState decode(int lineState);

    bool dark = false; // the application palette is dark
};

} // namespace tellmora
