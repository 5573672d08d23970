/*
 * Allots certificate numbers from one counter file per prefix. The steps must keep their order:
 * take the lock, read the last number, store its successor, and only then hand the number out.
 */
#include "station/certificate.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include "station/record.h"

namespace kv::station {

QString DefaultCertificateFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("kv3370/certificates"));
}

CertificateNumber NextCertificateNumber(const QString& folder, const QString& prefix)
{
    CertificateNumber out;
    auto failed = [&](const QString& why) {
        out.error = QStringLiteral("证书编号无法分配（%1）：%2").arg(folder, why);
        return out;
    };
    if (!QDir().mkpath(folder))
        return failed(QStringLiteral("文件夹无法创建"));
    const QString base = QDir(folder).filePath(FileSafeSerial(prefix));
    // The lock has a file of its own because the commit below replaces the counter file; a lock on
    // the counter would stay with the replaced one.
    const int lock = ::open(QFile::encodeName(base + ".lock").constData(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (lock < 0)
        return failed(SystemErrorText(errno));
    // Closes on each return below, failures included, and after the later-declared counter and
    // save file are destroyed.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); } // and the lock with it
    } unlock{lock};
    while (::flock(lock, LOCK_EX) != 0)
        if (errno != EINTR)
            return failed(SystemErrorText(errno));

    qint64 last = 0;
    QFile counter(base + ".last");
    // No counter yet means the first number is 1; an existing but empty one fails the conversion
    // and is refused.
    if (counter.exists()) {
        bool ok = false;
        if (counter.open(QIODevice::ReadOnly))
            last = counter.readAll().trimmed().toLongLong(&ok);
        // Starting again at 1 would give numbers already on certificates.
        if (!ok || last < 0)
            return failed(QStringLiteral("计数文件 %1 无法读取或已损坏").arg(counter.fileName()));
    }
    QSaveFile next(counter.fileName());
    const QByteArray text = QByteArray::number(last + 1) + '\n';
    if (!next.open(QIODevice::WriteOnly) || next.write(text) != text.size() || !next.commit())
        return failed(next.errorString());
    // A last number of 122 gives the prefix and 000123; beyond 999999 the number simply grows
    // wider.
    out.number = prefix + QStringLiteral("%1").arg(last + 1, 6, 10, QLatin1Char('0'));
    return out;
}

} // namespace kv::station
