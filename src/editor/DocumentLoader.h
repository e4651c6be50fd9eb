#pragma once

#include <QByteArray>

#include <cstddef>

class QsciScintillaBase;

// Scintilla's interface for filling a document on another thread, as the
// Scintilla inside QScintilla 2.13 declares it (in the global namespace; its
// header is not installed). Its length is a Sci_Position, int in older releases
// and ptrdiff_t in newer ones: lengths stay below 2 GiB, where both read the same.
class ILoader
{
public:
    virtual int Release() = 0;
    virtual int AddData(const char *data, std::ptrdiff_t length) = 0;
    virtual void *ConvertToDocument() = 0;

protected:
    ~ILoader() = default;
};

namespace tellmora {

// A reference to a document being filled. The last holder releases it, on
// whichever thread that is: nothing else knows the document yet.
struct LoaderReference
{
    ILoader *loader = nullptr;
    explicit LoaderReference(ILoader *l)
        : loader(l)
    {
    }
    LoaderReference(const LoaderReference &) = delete;
    LoaderReference &operator=(const LoaderReference &) = delete;
    ~LoaderReference()
    {
        if (loader)
            loader->Release();
    }
};

// Settings Scintilla keeps with the document rather than the view: a new
// document takes them from the one it replaces.
struct DocumentSettings
{
    long codePage = 0;
    long eolMode = 0;
    long tabWidth = 8;
    long indent = 0;
    long useTabs = 1;
    long tabIndents = 1;
    long backspaceUnindents = 0;
    long lexer = 0;
    long lineEndTypes = 0;
    QByteArray wordChars;
    QByteArray whitespaceChars;
    QByteArray punctuationChars;
};

DocumentSettings documentSettings(const QsciScintillaBase *editor);
void applyDocumentSettings(QsciScintillaBase *editor, const DocumentSettings &s);

} // namespace tellmora
