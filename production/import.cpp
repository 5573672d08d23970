/*
 * Walks a folder tree for JSON records and hands those that pass a basic check to the production
 * store, together with the path of the matching PDF. A file that cannot be read, parsed or stored
 * adds an error line and the loop goes on, so one bad file does not stop the rest.
 */
#include "production/import.h"

#include <algorithm>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace kv::production {

ImportOutcome ImportRecords(ProductionStore& store, const QString& folder, const QString& bench)
{
    ImportOutcome out;
    if (!QFileInfo(folder).isDir()) {
        out.errors << QStringLiteral("%1: no such folder").arg(folder);
        return out;
    }
    QStringList files;
    QDirIterator it(folder, {QStringLiteral("*.json")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    // Names carry the finishing time: in name order the runs go in as they were made.
    std::sort(files.begin(), files.end());
    for (const QString& path : files) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            out.errors << QStringLiteral("%1: %2").arg(path, f.errorString());
            continue;
        }
        QJsonParseError parse;
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &parse);
        // A document that is an array or did not parse yields an empty object, so the key checks
        // below turn it down as well. JSON numbers are doubles in Qt: a schema of 2 passes, the
        // text "2" does not.
        const QJsonObject record = doc.object();
        if (parse.error != QJsonParseError::NoError || !record.contains("serial") || !record.contains("verdict")
            || !record["schema"].isDouble()) {
            out.errors << QStringLiteral("%1: not a station record").arg(path);
            continue;
        }
        const QFileInfo info(path);
        // Only the last suffix is replaced: for a.b.json the report looked for is a.b.pdf in the
        // same folder.
        const QString pdf = info.dir().filePath(info.completeBaseName() + ".pdf");
        RunSubmission run{RunUid(record), record, info.absoluteFilePath(),
                          QFileInfo::exists(pdf) ? QFileInfo(pdf).absoluteFilePath() : QString(), bench, QString()};
        switch (store.store(run)) {
        case StoreResult::Stored: ++out.added; break;
        case StoreResult::AlreadyStored: ++out.present; break;
        case StoreResult::Failed: out.errors << QStringLiteral("%1: %2").arg(path, store.error()); break;
        }
    }
    return out;
}

} // namespace kv::production
