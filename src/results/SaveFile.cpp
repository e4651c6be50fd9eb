#include "results/SaveFile.h"

#include <QCoreApplication>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace tellmora {

namespace {

// Qt's text when it has one; the system's for errno where Qt says nothing useful.
QString reason(const QFileDevice &file, int savedErrno)
{
    const QString text = file.errorString();
    const bool empty = text.isEmpty() || text == QLatin1String("Unknown error")
                       || text == QCoreApplication::translate("QIODevice", "Unknown error");
    if (!empty)
        return text;
    if (savedErrno != 0)
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    return QCoreApplication::translate("tellmora::SaveFile", "The file could not be written completely.");
}

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

bool openSaveFile(QSaveFile &file, QIODevice::OpenMode mode, QString *error)
{
    errno = 0;
    if (file.open(mode | QIODevice::WriteOnly))
        return true;
    return fail(error, reason(file, errno));
}

bool commitSaveFile(QSaveFile &file, QString *error)
{
    if (!file.isOpen())
        return fail(error, reason(file, 0));
    // QSaveFile commits even when bytes still buffered at commit time fail to
    // reach the disk, and its commit forgets the text of an earlier failed
    // write: flush and check first.
    errno = 0;
    bool written = file.error() == QFileDevice::NoError && file.flush() && file.error() == QFileDevice::NoError;
    int savedErrno = errno;
    // Some file systems report a full disk only when the data is synced.
    if (written && file.handle() >= 0 && ::fsync(file.handle()) != 0 && errno != EINVAL && errno != EROFS) {
        written = false;
        savedErrno = errno;
    }
    if (!written) {
        const QString text = savedErrno != 0 && file.error() == QFileDevice::NoError
                                 ? QString::fromLocal8Bit(std::strerror(savedErrno))
                                 : reason(file, savedErrno);
        file.cancelWriting();
        file.commit(); // discards the temporary file
        return fail(error, text);
    }
    errno = 0;
    if (file.commit())
        return true;
    return fail(error, reason(file, errno));
}

bool writeFileAtomically(const QString &path, QByteArrayView bytes, QString *error)
{
    QSaveFile file(path);
    if (!openSaveFile(file, QIODevice::WriteOnly, error))
        return false;
    if (file.write(bytes.data(), bytes.size()) != bytes.size()) {
        const int savedErrno = errno;
        const QString text = reason(file, savedErrno);
        file.cancelWriting();
        file.commit();
        return fail(error, text);
    }
    return commitSaveFile(file, error);
}

} // namespace tellmora
