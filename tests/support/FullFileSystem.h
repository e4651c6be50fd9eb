#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tellmora::test {

// A tiny tmpfs mounted for one test: files are put on it while there is room,
// then fill() takes every byte left, so that any further write fails with
// "No space left on device". Mounting needs root (the tests run as root in
// CI); without it mounted() is false and reason says why, for QSKIP.
class FullFileSystem
{
public:
    FullFileSystem()
    {
        if (!dir.isValid()) {
            reason = QStringLiteral("no temporary folder for the mount point");
            return;
        }
        if (::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=256k,mode=0700")
            != 0) {
            reason = QStringLiteral("cannot mount a tmpfs to fill (%1); run as root to test a full disk")
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        isMounted = true;
    }
    ~FullFileSystem()
    {
        if (isMounted)
            ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
    }
    FullFileSystem(const FullFileSystem &) = delete;
    FullFileSystem &operator=(const FullFileSystem &) = delete;

    bool mounted() const { return isMounted; }
    QString filePath(const QString &name) const { return dir.filePath(name); }

    // Writes a file while there is room; false when it did not fit.
    bool put(const QString &name, const QByteArray &bytes) const
    {
        QFile file(filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
    }

    // Takes every byte that is left; true when a write then fails for lack of space.
    bool fill() const
    {
        const int fd = ::open(QFile::encodeName(filePath(QStringLiteral(".filler"))).constData(),
                              O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0)
            return false;
        static const char block[4096] = {};
        for (;;) {
            const ssize_t n = ::write(fd, block, sizeof block);
            if (n > 0)
                continue;
            const bool full = n < 0 && errno == ENOSPC;
            ::close(fd);
            return full;
        }
    }

    QString reason;

private:
    QTemporaryDir dir;
    bool isMounted = false;
};

} // namespace tellmora::test
