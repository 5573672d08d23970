#pragma once

#include <optional>

#include <QDate>
#include <QList>
#include <QString>

#include "production/store.h"

class QIODevice;

namespace kv::production {

// What the records window searches by; empty fields do not narrow.
struct RunFilter {
    QString serial;       // part of the serial number, any case; a scanned one matches too
    QDate from;           // finished on or after this day
    QDate to;             // finished on or before this day
    QString operatorName; // exactly
    QString bench;        // exactly
    QString verdict;      // "pass", "fail", "incomplete", "unverified", "error"
};

struct RunRow {
    qint64 id = 0;
    QString uid;
    QString serial;
    QString bench;
    QString operatorName;
    QString started;
    QString finished;
    QString verdict;
    std::optional<bool> asFoundPass;
    std::optional<bool> asLeftPass;
    int position = 0; // on a bench that runs several units in one pass, from 1; 0 alone
    QString stoppedStep;
    QString jsonFile;
    QString pdfFile;
    bool retest = false; // the unit had a run before this one (a unit's history only)
};

// Where a page ends: the next page starts after it (newest first).
struct PageKey {
    QString finished;
    qint64 id = 0;
};

// One page of runs, newest first; `after` is the last row of the page before.
QList<RunRow> FindRuns(ProductionStore& store, const RunFilter& filter, const std::optional<PageKey>& after,
                       int limit);
// Every run of one unit, oldest first, the later ones marked as retests.
QList<RunRow> UnitHistory(ProductionStore& store, const QString& serial);

enum class YieldGroup { Day, Bench, Operator };
struct YieldRow {
    QString group;
    int units = 0;
    int runs = 0;
    int firstPass = 0;  // units whose first run in the group passed
    int finalPass = 0;  // units whose last run in the group passed
    QString commonestFailure; // the quantity failing most often as left, with its count
    double firstPassYield() const { return units ? 100.0 * firstPass / units : 0; }
    double finalYield() const { return units ? 100.0 * finalPass / units : 0; }
};
QList<YieldRow> Yields(ProductionStore& store, const RunFilter& filter, YieldGroup group);

// The runs the filter selects as CSV, header first, written page by page.
bool ExportCsv(ProductionStore& store, const RunFilter& filter, QIODevice& out);
QString CsvHeaderLine();

} // namespace kv::production
