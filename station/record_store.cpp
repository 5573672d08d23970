// Writing a record into the records folder, which other benches on the same PC may be
// writing at the same moment and which may hold planted links.

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include "station/certificate.h"
#include "station/record.h"
#include "station/settings.h"

namespace kv::station {

namespace {

long SystemWrite(int fd, const void* data, unsigned long size)
{
    return ::write(fd, data, size);
}

WriteFunction writeFunction = &SystemWrite;

QByteArray Native(const QString& path)
{
    return QFile::encodeName(path);
}

// 0, or the error number of the first write that failed.
int WriteAll(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const long n = writeFunction(fd, data.constData() + done, static_cast<unsigned long>(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += n;
    }
    return 0;
}

// A file closed by this scope, whatever way it is left.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The bytes in a temporary file of the folder, flushed to the disk; its path, or an error.
int WriteTemporary(const QString& folder, const QByteArray& data, QString& path)
{
    QByteArray name = Native(QDir(folder).filePath(QStringLiteral("%1%2-XXXXXX").arg(kTemporaryPrefix).arg(::getpid())));
    Fd f{::mkostemp(name.data(), O_CLOEXEC)};
    if (f.fd < 0)
        return errno;
    int err = WriteAll(f.fd, data);
    if (!err && ::fsync(f.fd) != 0)
        err = errno;
    if (err) {
        ::unlink(name.constData());
        return err;
    }
    ::fchmod(f.fd, 0644);
    path = QFile::decodeName(name);
    return 0;
}

enum class Reserve { Ours, Taken, Link, Failed };

// The name becomes ours or is found taken; a link there is never followed.
Reserve ReserveName(const QString& path, int& err)
{
    const QByteArray n = Native(path);
    const int fd = ::open(n.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        return Reserve::Ours;
    }
    err = errno;
    struct stat st {};
    if (err == EEXIST && ::lstat(n.constData(), &st) == 0)
        return S_ISLNK(st.st_mode) ? Reserve::Link : Reserve::Taken;
    return Reserve::Failed;
}

struct Cleanup {
    QStringList paths;
    ~Cleanup()
    {
        for (const QString& p : paths)
            ::unlink(Native(p).constData());
    }
};

} // namespace

QString SystemErrorText(int error)
{
    if (error == ENOSPC || error == EDQUOT)
        return QStringLiteral("磁盘已满");
    return QString::fromLocal8Bit(std::strerror(error));
}

void SetRecordWriteFunction(WriteFunction f)
{
    writeFunction = f ? f : &SystemWrite;
}

WriteOutcome WriteRecord(const Record& given, const QString& folder,
                         const std::function<void(const QString& path)>& reserved)
{
    WriteOutcome out;
    Record numbered;
    if (given.certificate.isEmpty()) {
        numbered = given;
        const CertificateNumber n = NextCertificateNumber(DefaultCertificateFolder(), CertificatePrefix());
        if (n.number.isEmpty()) {
            out.error = n.error;
            return out;
        }
        numbered.certificate = n.number;
    }
    const Record& r = given.certificate.isEmpty() ? numbered : given;
    out.certificate = r.certificate;
    // A relative folder would land wherever the tool happened to be started.
    if (folder.isEmpty() || QDir::isRelativePath(folder) || !QDir().mkpath(folder)) {
        out.error = QStringLiteral("记录文件夹 %1 无法创建").arg(folder);
        return out;
    }
    const QDir dir(folder);
    out.logPath = dir.filePath(kProductionLog);
    auto failed = [&](const QString& why) {
        out.error = QStringLiteral("记录无法写入 %1：%2").arg(folder, why);
        out.jsonPath.clear();
        out.pdfPath.clear();
        return out;
    };

    // Both files whole on the disk before any name is taken: a full disk shows here.
    Cleanup temporaries, names;
    QString jsonTemp, pdfTemp;
    if (int err = WriteTemporary(folder, QJsonDocument(RecordJson(r)).toJson(), jsonTemp))
        return failed(SystemErrorText(err));
    temporaries.paths << jsonTemp;
    if (int err = WriteTemporary(folder, ReportPdf(r), pdfTemp))
        return failed(SystemErrorText(err));
    temporaries.paths << pdfTemp;

    // Each name is taken by creating it exclusively, so two benches never share one.
    const QString base = FileSafeSerial(r.unit.serial) + '_' + r.finished.toString("yyyyMMdd-HHmmss");
    for (int n = 1;; ++n) {
        const QString name = n == 1 ? base : base + '-' + QString::number(n);
        const QString json = dir.filePath(name + ".json");
        const QString pdf = dir.filePath(name + ".pdf");
        // The name is built to stay in the folder; this holds it to that.
        if (QFileInfo(json).absoluteDir() != QDir(dir.absolutePath()))
            return failed(QStringLiteral("序列号不能用作文件名"));
        int err = 0;
        const Reserve j = ReserveName(json, err);
        if (j == Reserve::Link)
            return failed(QStringLiteral("%1 是符号链接，不予写入").arg(json));
        if (j == Reserve::Failed)
            return failed(SystemErrorText(err));
        if (j == Reserve::Taken)
            continue;
        names.paths << json;
        if (reserved)
            reserved(json);
        const Reserve p = ReserveName(pdf, err);
        if (p == Reserve::Link)
            return failed(QStringLiteral("%1 是符号链接，不予写入").arg(pdf));
        if (p == Reserve::Failed)
            return failed(SystemErrorText(err));
        if (p == Reserve::Taken) {
            ::unlink(Native(json).constData());
            names.paths.removeLast();
            continue;
        }
        names.paths << pdf;
        if (reserved)
            reserved(pdf);
        out.jsonPath = json;
        out.pdfPath = pdf;
        break;
    }
    // Renaming over the reserved (empty) names puts each file there whole at once.
    if (::rename(Native(jsonTemp).constData(), Native(out.jsonPath).constData()) != 0
        || ::rename(Native(pdfTemp).constData(), Native(out.pdfPath).constData()) != 0)
        return failed(SystemErrorText(errno));

    // The log line, appended under a lock every writer takes, whole or not at all.
    Fd log{::open(Native(out.logPath).constData(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)};
    if (log.fd < 0 && errno == ELOOP)
        return failed(QStringLiteral("%1 是符号链接，不予写入").arg(out.logPath));
    if (log.fd < 0 && errno == ENXIO) // a FIFO without a reader
        return failed(QStringLiteral("%1 不是普通文件").arg(out.logPath));
    if (log.fd < 0)
        return failed(SystemErrorText(errno));
    struct stat st {};
    if (::fstat(log.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return failed(QStringLiteral("%1 不是普通文件").arg(out.logPath));
    while (::flock(log.fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return failed(SystemErrorText(errno));
    ::fstat(log.fd, &st);
    QByteArray line;
    if (st.st_size == 0) {
        line = CsvHeader().toUtf8();
    } else {
        char last = '\n';
        if (::pread(log.fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
            line = "\n";
    }
    line += CsvLine(r, QFileInfo(out.jsonPath).fileName()).toUtf8();
    int err = WriteAll(log.fd, line);
    if (!err && ::fdatasync(log.fd) != 0)
        err = errno;
    if (err) {
        // A part of a line would join the next writer's.
        [[maybe_unused]] const int truncated = ::ftruncate(log.fd, st.st_size);
        return failed(SystemErrorText(err));
    }
    names.paths.clear();
    out.ok = true;
    return out;
}

void RemoveInterruptedWrites(const QString& folder)
{
    const QStringList leftovers =
        QDir(folder).entryList({QString::fromLatin1(kTemporaryPrefix) + '*'}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : leftovers) {
        // .kv3370-tmp-<pid>-XXXXXX: a live process may be writing it still.
        bool ok = false;
        const int pid = name.mid(int(std::strlen(kTemporaryPrefix))).section('-', 0, 0).toInt(&ok);
        if (ok && pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM))
            continue;
        ::unlink(Native(QDir(folder).filePath(name)).constData());
    }
}

bool LogHasRecord(const QString& folder, const QString& recordFile)
{
    QFile log(QDir(folder).filePath(kProductionLog));
    if (!log.open(QIODevice::ReadOnly))
        return false;
    const QByteArray file = recordFile.toUtf8();
    while (!log.atEnd()) {
        // The last field, perhaps behind the formula guard's quote.
        const QByteArray line = log.readLine().trimmed();
        if (line.endsWith(',' + file) || line.endsWith(",'" + file))
            return true;
    }
    return false;
}

} // namespace kv::station
