#pragma once

#include "catalog/ObjectKind.h"
#include "catalog/Snapshot.h"
#include "catalog/language/Semantic.h"
#include "sql/Tokenizer.h"

#include <QByteArray>
#include <QFutureWatcher>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <Qsci/qsciscintilla.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tellmora {

class LanguageServices;
class SqlLexer;

// The SQL text editor of an editor page. Every position it takes or gives is
// a byte offset into the UTF-8 document.
class SqlEditor : public QsciScintilla
{
    Q_OBJECT

public:
    // One underlined server error.
    struct ErrorMark
    {
        qint64 start = 0;
        qint64 end = 0; // just past the range
        QString message;
    };

    // One unit an editor page runs.
    struct Piece
    {
        QByteArray sql; // a statement without its ';', or a meta-command
        std::optional<QByteArray> copyData; // COPY ... FROM STDIN data right after it
        qint64 offset = 0; // document offset of sql's first byte
        bool metaCommand = false;
    };

    explicit SqlEditor(QWidget *parent = nullptr);

    QByteArray utf8Text() const;

    // Loading scripts. setUtf8Text replaces the text with UTF-8 bytes (no NUL):
    // no undo step, not modified, the caret at 0.
    void setUtf8Text(const QByteArray &bytes);
    // Texts from this size on are better loaded with loadText. Tests lower it.
    static inline qint64 backgroundLoadSize = 4 << 20;
    // Like setUtf8Text with the bytes produce makes on a worker thread, where
    // they also go into a new document: the window stays responsive while a large
    // script loads. Until the document is shown the editor is empty and read-only;
    // shown(ok) then runs on the GUI thread (false: the text did not fit in
    // memory, the editor stays empty).
    void loadText(std::function<QByteArray()> produce, std::function<void(bool ok)> shown);
    bool isLoading() const;
    // Shows the text being loaded now, waiting for it where it is not ready.
    void finishLoading();
    // Drops the text being loaded; shown is not called.
    void cancelLoading();
    qint64 cursorPosition() const;
    using QsciScintilla::setCursorPosition;
    void setCursorPosition(qint64 position);
    void selectRange(qint64 from, qint64 to);

    std::optional<std::pair<qint64, qint64>> currentStatementRange() const;
    static std::pair<qint64, qint64> statementBounds(const QByteArray &text, qint64 position);
    // statementBounds, or none where nothing may be completed: on the data
    // lines of a COPY ... FROM STDIN, which are not SQL.
    static std::optional<std::pair<qint64, qint64>> completionBounds(const QByteArray &text, qint64 position);
    // What to run, plain strings read as the page's session reads them (the
    // editor itself shows the standard reading).
    std::vector<Piece> pieces(qint64 from, qint64 to, sql::PlainStrings strings = sql::PlainStrings::Standard) const;
    std::vector<Piece> piecesToRun(sql::PlainStrings strings = sql::PlainStrings::Standard) const;

    void markError(qint64 position, const QString &message);
    void clearErrors();
    bool hasErrorAt(qint64 position) const;

    // Language services. The page sets the hook once; it is called on the GUI
    // thread whenever a completion or analysis starts; empty means no catalog.
    std::function<std::shared_ptr<const catalog::Snapshot>()> snapshotProvider;
    void refreshSemantics();
    QString explanationAt(qint64 position) const;
    const catalog::SemanticSpan *objectAt(qint64 position) const;
    static int indicatorFor(catalog::SemanticSpan::Kind kind);
    LanguageServices *languageServices() const;

signals:
    void objectActivated(quint32 oid, catalog::ObjectKind kind, const QString &name);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void leaveEvent(QEvent *event) override;

    void changeEvent(QEvent *event) override;

    void applyTheme();
    void updateMarginWidth();
    void updateStatementMark();
    void showStatementMark(const std::optional<std::pair<qint64, qint64>> &range);

    SqlLexer *lexer = nullptr;
    QTimer statementTimer;
    // A large document's statement is found on a worker; the answer counts
    // only while the text and the caret are as they were.
    using StatementRange = std::optional<std::pair<qint64, qint64>>;
    QFutureWatcher<StatementRange> statementWatcher;
    quint64 statementRevision = 0;
    qint64 statementCaret = -1;
    quint64 revision = 0;
    std::vector<ErrorMark> errors;

private:
    friend class LanguageServices;
    LanguageServices *services = nullptr;

    struct Loading;
    std::shared_ptr<Loading> loading;
    // The bytes the document was loaded from; none once it is not.
    QFutureWatcher<std::optional<QByteArray>> loadWatcher;
    void showLoaded();
    // The text as it was set or loaded, while it is unchanged: utf8Text hands
    // it out without copying the whole document again.
    std::optional<QByteArray> unchangedText;

    // A document loadText made is shown without QScintilla's own document
    // handle knowing of it: the document is never shared with another view.
    QsciDocument document() const = delete;
    void setDocument(const QsciDocument &) = delete;

    void onTextChanged();
};

} // namespace tellmora
