// Renders the windows offscreen to PNG files, to compare them with their layout.

#include <QApplication>
#include <QDir>
#include <QPixmap>

#include "calibration/calibration_form.h"
#include "calibration/cp.h"
#include "config/pset.h"
#include "console/main.h"

int main(int argc, char** argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so this has to be set before
    // it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    QDir().mkpath(out);
    kv::SetApplicationTitle(QStringLiteral("KV3370-5标定软件 V1.0"));
    kv::TMainForm main;
    kv::MainForm = &main;
    main.show();
    main.AppendLog(QStringLiteral("有功电能：12"));
    main.AppendLog(QStringLiteral("A相电压:220.0000"));
    // Runs the pending layout and paint events, so that the grab shows the settled window with
    // both log lines.
    app.processEvents();
    bool ok = main.grab().save(out + "/main-window.png");
    auto* calibration = new kv::TCalibrationForm(main.CalibrationPieces());
    calibration->show();
    app.processEvents();
    // The save stands left of && so that it runs even after an earlier one failed: the remaining
    // pictures are still written, while the exit code stays 1.
    ok = calibration->grab().save(out + "/calibration-window.png") && ok;
    kv::TPSetForm dialog(main.PSetHost());
    dialog.show();
    app.processEvents();
    ok = dialog.grab().save(out + "/parameter-dialog.png") && ok;
    kv::TCPForm prompt(main.CPHost());
    prompt.show();
    app.processEvents();
    ok = prompt.grab().save(out + "/output-voltage-prompt.png") && ok;
    return ok ? 0 : 1;
}
