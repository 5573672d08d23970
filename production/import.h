#pragma once

#include <QString>
#include <QStringList>

#include "production/store.h"

namespace kv::production {

struct ImportOutcome {
    int added = 0;
    int present = 0;    // already in the database: a second import adds nothing
    QStringList errors; // one line for each file that is no record or was not stored
};

// Every JSON record under `folder` (its subfolders too) into the database, each with the PDF
// beside it when there is one, the run carrying `bench`.
ImportOutcome ImportRecords(ProductionStore& store, const QString& folder, const QString& bench);

} // namespace kv::production
