/*
 * Connects the station, the records window and the import command to the production database. All
 * three get their target from ChosenTarget; the two windows go on without one and are given the
 * reason, while the import ends. For the station, a finished record goes through the sink to a
 * shared RunDelivery, and the returned status sets the text in the window and starts or stops the
 * retry timer.
 */
#include "app/production_start.h"

#include <cstdio>
#include <memory>

#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

#include "app/command_line.h"
#include "production/import.h"
#include "production/outbox.h"
#include "production/records_window.h"
#include "production/store.h"
#include "production/target.h"
#include "formlib/placement.h"
#include "station/station_window.h"

namespace kv {

void ConnectStationToDatabase(station::StationWindow& window, const QString& database, const QByteArray& plan,
                              int retryMs)
{
    QString why;
    const std::optional<production::DatabaseTarget> target = production::ChosenTarget(database, why);
    if (!target)
        why = QStringLiteral("生产数据库设置有误：%1").arg(why);
    // Shared by the sink and the timer's handler, so it lives as long as either of them. It is
    // made even without a target, with the reason in why.
    auto delivery = std::make_shared<production::RunDelivery>(target, production::DefaultOutboxPath(), why);
    auto* retry = new QTimer(&window);
    retry->setInterval(retryMs);
    auto show = [&window, retry](const production::RunDelivery::Status& s) {
        window.setDatabaseStatus(s.text);
        // start() on a running timer begins the interval anew, so with the default 60000 ms the
        // next retry comes a minute after the latest status that left runs waiting.
        if (s.waiting > 0)
            retry->start();
        else
            retry->stop();
    };
    QObject::connect(retry, &QTimer::timeout, &window, [delivery, show] { show(delivery->retry()); });
    const QString bench = production::BenchName();
    const QString planHash = production::PlanHash(plan);
    window.setRecordSink([delivery, show, bench, planHash](const station::Record& r, const station::WriteOutcome& w) {
        const QJsonObject json = station::RecordJson(r);
        const production::RunDelivery::Status s =
            delivery->deliver({production::RunUid(json), json, w.jsonPath, w.pdfPath, bench, planHash});
        show(s);
        return s.text;
    });
    QPointer<QWidget> records;
    window.setRecordsOpener([&window, database, records]() mutable {
        // The QPointer turns null when the window is deleted, so a new one is made then; otherwise
        // the same window is shown again.
        if (!records)
            records = OpenRecords(database, &window);
        ShowAgain(records);
    });
    // Runs left from an earlier day are sent now, or said to wait.
    if (delivery->waiting() > 0)
        show(delivery->retry());
}

QWidget* OpenRecords(const QString& database, QWidget* parent)
{
    QString why;
    const std::optional<production::DatabaseTarget> target = production::ChosenTarget(database, why);
    auto* w = new production::RecordsWindow(target, QStringLiteral("生产数据库设置有误：%1").arg(why), parent);
    w->resize(900, 640);
    return w;
}

int ImportRecordsCommand(const StartOptions& options)
{
    // Status 2 means that no database was opened: no such folder or no usable target. Status 1
    // covers a database that does not open and an import with errors.
    if (!QFileInfo(options.importRecords).isDir()) {
        std::fprintf(stderr, "kv3370: %s is no folder\n", options.importRecords.toLocal8Bit().constData());
        return 2;
    }
    QString why;
    const std::optional<production::DatabaseTarget> target = production::ChosenTarget(options.database, why);
    if (!target) {
        std::fprintf(stderr, "kv3370: %s\n", why.toLocal8Bit().constData());
        return 2;
    }
    production::ProductionStore store(*target);
    if (!store.open()) {
        std::fprintf(stderr, "kv3370: %s\n", store.error().toLocal8Bit().constData());
        return 1;
    }
    const production::ImportOutcome out =
        production::ImportRecords(store, options.importRecords, production::BenchName());
    for (const QString& e : out.errors)
        std::fprintf(stderr, "%s\n", e.toLocal8Bit().constData());
    // The summary goes to standard output and the errors to standard error; each error counts as
    // one record not taken.
    std::printf("%d records added, %d already in the database, %lld not taken (%s)\n", out.added, out.present,
                static_cast<long long>(out.errors.size()), target->describe().toLocal8Bit().constData());
    return out.errors.isEmpty() ? 0 : 1;
}

} // namespace kv
