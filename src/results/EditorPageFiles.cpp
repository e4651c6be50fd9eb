// An editor page's script file: opening it (decoding its bytes and line
// ends), saving it back as it was read, and the questions before saving.

#include "results/EditorPage.h"
#include "config/SettingsFile.h"

#include "editor/SqlEditor.h"
#include "results/SaveFile.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>
#include <QSettings>
#include <QStringDecoder>

#include <cstring>
#include <utility>

namespace tellmora {

namespace {

const char *const lastDirectoryKey = "files/lastDirectory";

// A CR LF pair anywhere. By memchr: the general search for a two-byte
// pattern took a third of a second on a 100 MB script.
bool hasCrLf(const QByteArray &bytes)
{
    const char *at = bytes.constData();
    const char *const end = at + bytes.size();
    while (at < end) {
        const auto *cr = static_cast<const char *>(std::memchr(at, '\r', size_t(end - at)));
        if (!cr || cr + 1 >= end)
            return false;
        if (cr[1] == '\n')
            return true;
        at = cr + 1;
    }
    return false;
}

} // namespace

// Script files ---------------------------------------------------------------

bool EditorPage::isBlank() const
{
    return m_filePath.isEmpty() && !m_editor->isModified() && m_editor->length() == 0;
}

bool EditorPage::isModified() const
{
    return m_editor->isModified();
}

namespace {

// What a script file gives the editor.
struct ScriptText
{
    QByteArray text; // UTF-8 for the editor, without NUL bytes
    // The file's bytes where the text shows them otherwise: saved back unchanged.
    std::optional<QByteArray> undecoded;
    bool crlf = false;
    bool invalid = false; // not valid UTF-8
    bool hadNul = false;
    QString error; // the file could not be read
};

ScriptText scriptText(const QByteArray &bytes)
{
    ScriptText script;
    script.crlf = hasCrLf(bytes);
    if (!bytes.startsWith("\xEF\xBB\xBF") && !bytes.contains('\0') && bytes.isValidUtf8()) {
        // Already the editor's own encoding: handed over as they are, neither
        // decoded nor encoded again.
        script.text = bytes;
        return script;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    // The editor ends its text at a NUL: shown whole, each NUL as U+FFFD,
    // never cut short (a cut DELETE would lose its WHERE).
    script.invalid = decoder.hasError();
    script.hadNul = bytes.contains('\0');
    if (script.hadNul)
        text.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
    // Shown with replacement characters, but the bytes are kept: saving the
    // unchanged text writes them back as they were.
    if (script.invalid || script.hadNul)
        script.undecoded = bytes;
    script.text = text.toUtf8();
    return script;
}

} // namespace

bool EditorPage::openFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // What the text needs once it is in the editor.
    const auto opened = [this](const ScriptText &script) {
        m_editor->setEolMode(script.crlf ? QsciScintilla::EolWindows : QsciScintilla::EolUnix);
        m_undecodedFile = script.undecoded;
        m_fileHadNul = script.hadNul;
        if (script.invalid) {
            log(tr("%1 is not valid UTF-8: the bytes that are not are shown as \uFFFD, and statements that hold "
                   "one are not run. While the text is not changed, saving keeps the file's bytes; after a change, "
                   "saving asks first.")
                    .arg(m_filePath),
                true);
        }
        if (script.hadNul) {
            log(tr("%1 holds NUL bytes, which no statement can contain: each is shown as \uFFFD, and "
                   "statements that hold one are not run. While the text is not changed, saving keeps the file's "
                   "bytes; after a change, saving asks first.")
                    .arg(m_filePath),
                true);
        }
        if (m_undecodedFile)
            m_resultPanel->showMessages();
    };
    const auto named = [this](const QString &filePath) {
        m_filePath = filePath;
        setToolTip(m_filePath);
        emit titleChanged();
    };

    if (file.size() < SqlEditor::backgroundLoadSize) {
        const ScriptText script = scriptText(file.readAll());
        m_editor->setUtf8Text(script.text);
        named(absolute);
        opened(script);
        return true;
    }

    // A large script is read, checked and put into a document on a worker;
    // the page takes the file's name now and its text when it is ready.
    file.close();
    m_undecodedFile.reset();
    m_fileHadNul = false;
    named(absolute);
    auto script = std::make_shared<ScriptText>();
    m_editor->loadText(
        [script, absolute] {
            QFile file(absolute);
            if (!file.open(QIODevice::ReadOnly)) {
                script->error = file.errorString();
                return QByteArray();
            }
            *script = scriptText(file.readAll());
            if (file.error() != QFileDevice::NoError) {
                script->error = file.errorString();
                return QByteArray();
            }
            return std::exchange(script->text, QByteArray());
        },
        [this, script, opened, named](bool ok) {
            if (ok && script->error.isEmpty()) {
                opened(*script);
                return;
            }
            // Nothing was read: the page no longer stands for the file, so that
            // saving cannot empty it.
            const QString failed = m_filePath;
            named(QString());
            log(tr("Could not open %1: %2")
                    .arg(failed, ok ? script->error : tr("the text does not fit in memory")),
                true);
            m_resultPanel->showMessages();
        });
    return true;
}

bool EditorPage::saveFile(const QString &path, QString *error)
{
    // Never the empty text of a script still loading, nor of one that could
    // not be read in the end.
    if (m_editor->isLoading()) {
        const QString opening = m_filePath;
        m_editor->finishLoading();
        if (m_filePath != opening) {
            if (error)
                *error = tr("%1 could not be read.").arg(opening);
            return false;
        }
    }
    const bool keepBytes = m_undecodedFile && !m_editor->isModified();
    // A failed write leaves the old file as it was and the page modified.
    if (!writeFileAtomically(path, keepBytes ? *m_undecodedFile : m_editor->utf8Text(), error))
        return false;
    if (!keepBytes)
        m_undecodedFile.reset();
    m_editor->setModified(false);
    m_filePath = QFileInfo(path).absoluteFilePath();
    setToolTip(m_filePath);
    emit titleChanged();
    return true;
}

namespace {

// A script that was not valid UTF-8 and has changed loses its undecodable
// bytes when saved: only with the user's consent.
bool mayReplaceBytes(EditorPage *page, const std::optional<QByteArray> &undecoded, bool hadNul,
                     const QString &path, const std::function<QAbstractButton *(QMessageBox *)> &ask)
{
    if (!undecoded || !page->isModified())
        return true;
    const QString text = hadNul ? EditorPage::tr("%1 held NUL bytes when it was opened. Saving the changed text "
                                                 "writes each of them as the character \uFFFD. Save anyway?")
                                : EditorPage::tr("%1 was not valid UTF-8 when it was opened. "
                                                 "Saving the changed text writes every byte "
                                                 "that was not as the character \uFFFD. Save "
                                                 "anyway?");
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, EditorPage::tr("Save"), text.arg(path),
                                                QMessageBox::Save | QMessageBox::Cancel, page);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::Cancel);
    QAbstractButton *clicked = ask(box);
    if (!box)
        return false;
    const bool save = clicked && clicked == box->button(QMessageBox::Save);
    delete box;
    return save;
}

} // namespace

bool EditorPage::save()
{
    // What the question below depends on is known once the script is in.
    m_editor->finishLoading();
    if (m_filePath.isEmpty())
        return saveAs();
    QPointer<EditorPage> self(this);
    if (!mayReplaceBytes(this, m_undecodedFile, m_fileHadNul, m_filePath, [this](QMessageBox *box) { return ask(box); })
        || !self)
        return false;
    QString error;
    if (saveFile(m_filePath, &error))
        return true;
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, tr("Save"),
                                                tr("Could not save %1:\n%2").arg(m_filePath, error),
                                                QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    ask(box);
    delete box;
    return false;
}

bool EditorPage::saveAs()
{
    QString start = m_filePath;
    if (start.isEmpty()) {
        QSettings settings;
        start = settings.value(QLatin1String(lastDirectoryKey)).toString();
    }
    QPointer<EditorPage> self(this);
    const QString chosen = prompts.saveFileName
        ? prompts.saveFileName(start)
        : QFileDialog::getSaveFileName(this, tr("Save SQL Script"), start, tr("SQL scripts (*.sql);;All files (*)"));
    if (!self || chosen.isEmpty())
        return false;
    {
        QSettings settings;
        config::rememberSetting(settings, QLatin1String(lastDirectoryKey), QFileInfo(chosen).absolutePath());
    }
    if (!mayReplaceBytes(this, m_undecodedFile, m_fileHadNul, chosen, [this](QMessageBox *box) { return ask(box); })
        || !self)
        return false;
    QString error;
    if (saveFile(chosen, &error))
        return true;
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, tr("Save"),
                                                tr("Could not save %1:\n%2").arg(chosen, error),
                                                QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    ask(box);
    delete box;
    return false;
}

bool EditorPage::maybeSave()
{
    if (!m_editor->isModified())
        return true;
    QPointer<EditorPage> self(this);
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Question, tr("Unsaved Changes"),
                                                tr("Save the changes to %1?").arg(displayName()),
                                                QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel,
                                                this);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::Save);
    QAbstractButton *clicked = ask(box);
    if (!self || !box)
        return false;
    const QMessageBox::StandardButton answer = clicked ? box->standardButton(clicked) : QMessageBox::Cancel;
    delete box;
    if (answer == QMessageBox::Save)
        return save();
    return answer == QMessageBox::Discard;
}

} // namespace tellmora
