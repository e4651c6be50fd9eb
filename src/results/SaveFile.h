#pragma once

#include <QByteArrayView>
#include <QIODevice>
#include <QString>

class QSaveFile;

namespace tellmora {

// Every file the program writes goes through a QSaveFile and ends in
// commitSaveFile: each write, the flush, the sync and the commit are checked,
// and on any failure the temporary file is dropped, so an existing file at the
// path stays byte for byte as it was. Error texts say what happened ("No space
// left on device") also where Qt itself has only "Unknown error".

// Opens the save file for writing; false with the reason in *error (when not null).
bool openSaveFile(QSaveFile &file, QIODevice::OpenMode mode, QString *error);

// Flushes, syncs and commits a save file opened for writing. False when any
// write so far failed or the commit did, with the reason in *error (when not
// null); the target is then untouched.
bool commitSaveFile(QSaveFile &file, QString *error);

// The bytes written to path through a save file, checked as above.
bool writeFileAtomically(const QString &path, QByteArrayView bytes, QString *error);

} // namespace tellmora
