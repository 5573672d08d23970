// One bench's process writing records into a shared folder, for the tests of two or more
// benches on one PC: kv3370-record-writer FOLDER COUNT SERIAL [distinct]
// With "distinct" each record gets its own serial number (SERIAL-n), else all share SERIAL.
// All records finish in the same second, so same-serial names collide on purpose.

#include <cstdio>

#include <QGuiApplication>

#include "station/record.h"

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return 2;
    const int count = args[2].toInt();
    const bool distinct = args.value(4) == QLatin1String("distinct");
    kv::station::Record r;
    r.finished = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5));
    r.started = r.finished;
    int failed = 0;
    for (int n = 0; n < count; ++n) {
        r.unit.serial = distinct ? QStringLiteral("%1-%2").arg(args[3]).arg(n) : args[3];
        const kv::station::WriteOutcome w = kv::station::WriteRecord(r, args[1]);
        if (!w.ok) {
            std::fprintf(stderr, "%s\n", w.error.toLocal8Bit().constData());
            ++failed;
        }
    }
    return failed ? 1 : 0;
}
