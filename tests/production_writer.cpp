// One bench storing runs, for the tests of several stations at once:
//   production_writer URL OUTBOX BENCH COUNT
// delivers COUNT runs of its own units through the outbox and exits 0 when none waits.

#include <cstdio>

#include <QCoreApplication>
#include <QJsonObject>

#include "production/outbox.h"
#include "production/target.h"
#include "station/record.h"
#include "tests/production_records.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: production_writer URL OUTBOX BENCH COUNT\n");
        return 2;
    }
    QString why;
    const auto target = kv::production::ParseDatabaseTarget(args[1], why);
    if (!target) {
        std::fprintf(stderr, "%s\n", why.toLocal8Bit().constData());
        return 2;
    }
    kv::production::RunDelivery delivery(target, args[2]);
    const QJsonObject base = kv::station::RecordJson(kv::production::test::FullRun());
    int waiting = 0;
    for (int i = 0; i < args[4].toInt(); ++i) {
        QJsonObject r = base;
        r["serial"] = QStringLiteral("%1-%2").arg(args[3]).arg(i);
        r["finished"] = QStringLiteral("2026-07-01T10:00:%1.000").arg(i % 60, 2, 10, QChar('0'));
        const auto s = delivery.deliver({kv::production::RunUid(r), r, "", "", args[3], ""});
        waiting = s.waiting;
        if (waiting)
            std::fprintf(stderr, "%s\n", s.text.toLocal8Bit().constData());
    }
    return waiting == 0 ? 0 : 1;
}
