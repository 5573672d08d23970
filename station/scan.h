#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

namespace kv::station {

// A serial number's earlier runs, as the records say: the latest's end and verdict key.
struct SeenBefore {
    int runs = 0;
    QDateTime last;
    QString verdict; // "pass", "fail", ...
};

// Its runs in a production log's text (the records folder's production-log.csv); none when
// the serial number is not in it.
std::optional<SeenBefore> SeenInLog(const QString& logText, const QString& serial);
// The same from the records folder's log; none when there is none.
std::optional<SeenBefore> SeenInFolder(const QString& folder, const QString& serial);
// "已于 2026-12-25 14:03 合格，第 2 次标定": when it was last run, how, and which run this is.
QString SeenBeforeText(const SeenBefore& seen);

// Why a scanned serial number is refused by the plan's pattern (a regular expression the whole
// number must match); empty when it matches or the plan has none.
QString SerialRefusal(const QString& pattern, const QString& serial);

} // namespace kv::station
