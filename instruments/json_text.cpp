/*
 * Parses JSON text and gives mistakes in it a line number, and reads small files. Qt's parser
 * keeps no positions, so MistakeWithLine has JsonLocator scan the text a second time, noting the
 * offset of each value by its path. The scan relies on ParseJsonText having accepted the same text
 * before.
 */
#include "instruments/json_text.h"

#include <QJsonParseError>

#include "instruments/json_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

namespace kv::instruments {

JsonLocator::JsonLocator(const QByteArray& text) : t_(text) { value(QString()); }

// Cuts the last step off the path until an entry is found: an unknown "source/limits" falls back
// to "source", then to the empty path of the whole text, which the constructor records.
int JsonLocator::line(const QString& path) const
{
    QString p = path;
    while (!offsets_.contains(p) && !p.isEmpty())
        p = p.left(std::max<qsizetype>(0, p.lastIndexOf('/')));
    return LineOfOffset(t_, offsets_.value(p, 0));
}

void JsonLocator::ws()
{
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
        ++i_;
}

// Expects i_ on the opening quote and leaves it past the closing one. A backslash skips two bytes,
// so an escaped quote does not end the string.
QString JsonLocator::string()
{
    const qsizetype start = ++i_;
    while (i_ < t_.size() && t_[i_] != '"')
        i_ += t_[i_] == '\\' ? 2 : 1;
    return QString::fromUtf8(t_.mid(start, i_++ - start));
}

void JsonLocator::value(const QString& path)
{
    ws();
    offsets_.insert(path, int(i_));
    if (i_ >= t_.size())
        return;
    const QString prefix = path.isEmpty() ? QString() : path + '/';
    if (t_[i_] == '{') {
        ++i_;
        for (ws(); i_ < t_.size() && t_[i_] != '}'; ws()) {
            if (t_[i_] == ',') {
                ++i_;
                continue;
            }
            const qsizetype keyAt = i_;
            const QString key = string();
            ws();
            ++i_; // ':'
            // Has to run before the insert below, because value() records its own offset under the
            // same path.
            value(prefix + key);
            // An error about the key itself points at the key's line.
            offsets_.insert(prefix + key, int(keyAt));
        }
        ++i_;
    } else if (t_[i_] == '[') {
        ++i_;
        int n = 0;
        for (ws(); i_ < t_.size() && t_[i_] != ']'; ws()) {
            if (t_[i_] == ',') {
                ++i_;
                continue;
            }
            value(prefix + QString::number(n++));
        }
        ++i_;
    } else if (t_[i_] == '"') {
        string();
    } else {
        while (i_ < t_.size() && !QByteArray(",]} \t\r\n").contains(t_[i_]))
            ++i_;
    }
}

int LineOfOffset(const QByteArray& text, qsizetype offset)
{
    return 1 + int(text.left(offset).count('\n'));
}

JsonText ParseJsonText(const QByteArray& json)
{
    JsonText out;
    QJsonParseError pe;
    out.doc = QJsonDocument::fromJson(json, &pe);
    if (pe.error != QJsonParseError::NoError) {
        out.line = LineOfOffset(json, pe.offset);
        out.error = QStringLiteral("第 %1 行：JSON 格式错误（%2）").arg(out.line).arg(pe.errorString());
    }
    return out;
}

QString MistakeWithLine(const QByteArray& json, const JsonMistake& mistake, int& line)
{
    line = JsonLocator(json).line(mistake.path);
    return QStringLiteral("第 %1 行：%2").arg(line).arg(mistake.text);
}

SmallFile ReadSmallRegularFile(const QString& path, qint64 maxBytes)
{
    SmallFile out;
    QFile f;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
        out.error = QString::fromLocal8Bit(std::strerror(errno));
        return out;
    }
    f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    // Asks the open descriptor and not the path, so the file tested is the one that is read. From
    // here on f closes the descriptor on each return.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.error = QStringLiteral("不是普通文件");
        return out;
    }
    // One byte more than allowed is enough to tell a file that is too large from one of exactly
    // maxBytes.
    out.text = f.read(maxBytes + 1);
    if (out.text.size() > maxBytes) {
        out.text.clear();
        out.error = maxBytes >= (1 << 20) ? QStringLiteral("大于 %1 MB").arg(maxBytes >> 20)
                                          : QStringLiteral("大于 %1 kB").arg(maxBytes >> 10);
    }
    return out;
}

} // namespace kv::instruments
