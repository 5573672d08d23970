/*
 * Looks up a serial number's earlier runs in the production log and checks a scanned number
 * against the plan's pattern. SeenInFolder reads the whole log and hands its text to SeenInLog,
 * which cuts the lines with RawFields and gathers the matches into one SeenBefore for
 * SeenBeforeText to put into words. SerialRefusal stands apart and reads no file.
 */
#include "station/scan.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include "formlib/csv.h"
#include "station/record.h"

namespace kv::station {

namespace {

// A CSV line's fields as written, quotes kept: the log's own writer quotes a field with a
// comma or a quote, so a field is compared with what that writer makes of a value.
QStringList RawFields(const QString& line)
{
    QStringList out{QString()};
    bool quoted = false;
    for (const QChar c : line) {
        if (c == '"')
            quoted = !quoted;
        // A doubled quote inside a field flips the flag twice, so a comma after it still counts as
        // quoted: "a,b",c gives "a,b" and c.
        if (c == ',' && !quoted)
            out << QString();
        else
            out.last() += c;
    }
    return out;
}

} // namespace

std::optional<SeenBefore> SeenInLog(const QString& logText, const QString& serial)
{
    const QString field = CsvField(serial);
    std::optional<SeenBefore> seen;
    const QStringList lines = logText.split('\n', Qt::SkipEmptyParts);
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList f = RawFields(lines[i].trimmed());
        if (f.size() < 5 || f[1] != field)
            continue;
        if (!seen)
            seen.emplace();
        ++seen->runs;
        const QDateTime at = QDateTime::fromString(f[0], Qt::ISODate);
        // At equal times the line further down the log wins.
        if (!seen->last.isValid() || at >= seen->last) {
            seen->last = at;
            seen->verdict = f[4];
        }
    }
    return seen;
}

std::optional<SeenBefore> SeenInFolder(const QString& folder, const QString& serial)
{
    QFile log(QDir(folder).filePath(QString::fromLatin1(kProductionLog)));
    if (!log.open(QIODevice::ReadOnly))
        return std::nullopt;
    return SeenInLog(QString::fromUtf8(log.readAll()), serial);
}

QString SeenBeforeText(const SeenBefore& seen)
{
    // A key outside this list is shown as the log has it.
    const Verdict verdicts[] = {Verdict::Pass, Verdict::Fail, Verdict::Incomplete, Verdict::Unverified, Verdict::Error};
    QString verdict = seen.verdict;
    for (Verdict v : verdicts)
        if (VerdictKey(v) == seen.verdict)
            verdict = VerdictText(v);
    return QStringLiteral("已于 %1 %2，第 %3 次标定")
        .arg(seen.last.toString(QStringLiteral("yyyy-MM-dd HH:mm")), verdict)
        .arg(seen.runs + 1);
}

QString SerialRefusal(const QString& pattern, const QString& serial)
{
    if (pattern.isEmpty())
        return {};
    // Anchored, so A\d+ takes A12 but not XA12; an invalid pattern matches nothing and so refuses
    // the number.
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    if (re.match(serial).hasMatch())
        return {};
    return QStringLiteral("序列号“%1”不符合标定计划的格式 %2").arg(serial, pattern);
}

} // namespace kv::station
