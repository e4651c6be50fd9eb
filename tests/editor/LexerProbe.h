/*
 * Reads the lexer's output from a QScintilla editor as plain values through SendScintilla, so
 * tests can compare it. It gives one style byte per document position, and a fold level and a line
 * state per line. colourise and setUtf8Text drive the lexer. lineStart and lineEnd give the byte
 * positions that slice the style array into lines.
 */
#pragma once

// Reads back what the SQL lexer left in a QScintilla document.

#include "editor/SqlLexer.h"

#include <QByteArray>
#include <QList>

#include <Qsci/qsciscintilla.h>

namespace probe {

using Sci = QsciScintillaBase;

// Gives one entry per byte of the document, because Scintilla stores a style for each byte. A
// multi-byte UTF-8 character therefore repeats its style once for each of its bytes.
inline QByteArray styles(const QsciScintilla &editor)
{
    const qsizetype length = editor.SendScintilla(Sci::SCI_GETLENGTH);
    QByteArray result(length, '\0');
    for (qsizetype i = 0; i < length; ++i)
        result[i] = char(editor.SendScintilla(Sci::SCI_GETSTYLEAT, static_cast<unsigned long>(i)));
    return result;
}

// Each value is the whole fold word Scintilla keeps, so it includes the flag bits packed alongside
// the level number.
inline QList<int> levels(const QsciScintilla &editor)
{
    QList<int> result;
    const long lines = editor.SendScintilla(Sci::SCI_GETLINECOUNT);
    for (long line = 0; line < lines; ++line)
        result.append(int(editor.SendScintilla(Sci::SCI_GETFOLDLEVEL, static_cast<unsigned long>(line))));
    return result;
}

inline QList<int> lineStates(const QsciScintilla &editor)
{
    QList<int> result;
    const long lines = editor.SendScintilla(Sci::SCI_GETLINECOUNT);
    for (long line = 0; line < lines; ++line)
        result.append(int(editor.SendScintilla(Sci::SCI_GETLINESTATE, static_cast<unsigned long>(line))));
    return result;
}

// Styles [from, to) the way Scintilla asks a container lexer to.
inline void colourise(QsciScintilla &editor, qsizetype from = 0, qsizetype to = -1)
{
    // A to of -1 asks Scintilla to style from from through to the end of the document.
    editor.SendScintilla(Sci::SCI_COLOURISE, static_cast<unsigned long>(from), long(to));
}

inline void setUtf8Text(QsciScintilla &editor, const QByteArray &text)
{
    // SCI_SETTEXT takes the bytes as they are, so the lexer sees exactly the given UTF-8 with no
    // QString conversion.
    editor.SendScintilla(Sci::SCI_SETTEXT, text.constData());
}

inline qsizetype lineStart(const QsciScintilla &editor, int line)
{
    return editor.SendScintilla(Sci::SCI_POSITIONFROMLINE, static_cast<unsigned long>(line));
}

inline qsizetype lineEnd(const QsciScintilla &editor, int line)
{
    // The end position stops before the line's end-of-line characters, so it can be smaller than
    // the next line's start minus one.
    return editor.SendScintilla(Sci::SCI_GETLINEENDPOSITION, static_cast<unsigned long>(line));
}

} // namespace probe
