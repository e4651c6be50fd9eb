/*
 * Reads and reapplies the Scintilla settings that belong to a document rather than the view, so a
 * replacement document can take the settings of the one before. documentSettings reads each value
 * with its SCI_GET message. applyDocumentSettings sends the same values back with the matching
 * SCI_SET messages, the character classes last.
 */
#include "editor/DocumentLoader.h"

#include <Qsci/qsciscintillabase.h>

#include <algorithm>

namespace tellmora {

namespace {

QByteArray charactersOf(const QsciScintillaBase *editor, unsigned message)
{
    QByteArray characters(257, '\0');
    const long n = editor->SendScintilla(message, 0UL, characters.data());
    characters.truncate(std::clamp(n, 0L, 256L));
    characters.replace('\0', QByteArray()); // a NUL would end the list when it is set again
    return characters;
}

} // namespace

DocumentSettings documentSettings(const QsciScintillaBase *editor)
{
    using Sci = QsciScintillaBase;
    DocumentSettings s;
    s.codePage = editor->SendScintilla(Sci::SCI_GETCODEPAGE);
    s.eolMode = editor->SendScintilla(Sci::SCI_GETEOLMODE);
    s.tabWidth = editor->SendScintilla(Sci::SCI_GETTABWIDTH);
    s.indent = editor->SendScintilla(Sci::SCI_GETINDENT);
    s.useTabs = editor->SendScintilla(Sci::SCI_GETUSETABS);
    s.tabIndents = editor->SendScintilla(Sci::SCI_GETTABINDENTS);
    s.backspaceUnindents = editor->SendScintilla(Sci::SCI_GETBACKSPACEUNINDENTS);
    s.lexer = editor->SendScintilla(Sci::SCI_GETLEXER);
    s.lineEndTypes = editor->SendScintilla(Sci::SCI_GETLINEENDTYPESALLOWED);
    s.wordChars = charactersOf(editor, Sci::SCI_GETWORDCHARS);
    s.whitespaceChars = charactersOf(editor, Sci::SCI_GETWHITESPACECHARS);
    s.punctuationChars = charactersOf(editor, Sci::SCI_GETPUNCTUATIONCHARS);
    return s;
}

void applyDocumentSettings(QsciScintillaBase *editor, const DocumentSettings &s)
{
    using Sci = QsciScintillaBase;
    // The long fields hold what the getters returned; each is cast to the unsigned parameter type
    // the set messages take.
    editor->SendScintilla(Sci::SCI_SETCODEPAGE, static_cast<unsigned long>(s.codePage));
    editor->SendScintilla(Sci::SCI_SETEOLMODE, static_cast<unsigned long>(s.eolMode));
    editor->SendScintilla(Sci::SCI_SETTABWIDTH, static_cast<unsigned long>(s.tabWidth));
    editor->SendScintilla(Sci::SCI_SETINDENT, static_cast<unsigned long>(s.indent));
    editor->SendScintilla(Sci::SCI_SETUSETABS, static_cast<unsigned long>(s.useTabs));
    editor->SendScintilla(Sci::SCI_SETTABINDENTS, static_cast<unsigned long>(s.tabIndents));
    editor->SendScintilla(Sci::SCI_SETBACKSPACEUNINDENTS, static_cast<unsigned long>(s.backspaceUnindents));
    editor->SendScintilla(Sci::SCI_SETLEXER, static_cast<unsigned long>(s.lexer));
    editor->SendScintilla(Sci::SCI_SETLINEENDTYPESALLOWED, static_cast<unsigned long>(s.lineEndTypes));
    // Setting the word characters resets the other classes first.
    editor->SendScintilla(Sci::SCI_SETWORDCHARS, 0UL, s.wordChars.constData());
    // Whitespace and punctuation are set after the word characters, because that reset would
    // otherwise undo them.
    editor->SendScintilla(Sci::SCI_SETWHITESPACECHARS, 0UL, s.whitespaceChars.constData());
    editor->SendScintilla(Sci::SCI_SETPUNCTUATIONCHARS, 0UL, s.punctuationChars.constData());
}

} // namespace tellmora
