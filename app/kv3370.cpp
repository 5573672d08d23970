// Entry point of the KV3370-5 calibration and configuration tool.

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QFileInfo>
#include <QTranslator>

#include "app/command_line.h"
#include "app/end_signals.h"
#include "app/platform_start.h"
#include "app/production_start.h"
#include "console/main.h"
#include "formlib/formlib.h"
#include "monitor/monitor.h"

int main(int argc, char** argv)
{
    // Before the application object, so that --help and --version need no display and a
    // refused command line opens no window.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const kv::StartOptions options = kv::ParseCommandLine(arguments);
    if (options.action != kv::StartOptions::Action::Run) {
        std::fputs(options.text.toLocal8Bit().constData(),
                   options.action == kv::StartOptions::Action::Refuse ? stderr : stdout);
        return options.exitCode();
    }
    kv::ApplyStartOptions(options);
    if (!options.importRecords.isEmpty()) {
        QCoreApplication application(argc, argv);
        return kv::ImportRecordsCommand(options);
    }

    // Without a display Qt would abort with its plugin message.
    kv::PlatformStartGuard platform(QFileInfo(arguments.value(0, QStringLiteral("kv3370"))).fileName());
    QApplication application(argc, argv);
    platform.Started();
    QTranslator qtTranslation;
    kv::InstallQtTranslations(qtTranslation);
    // Ended from outside, the tool ends as the operator would end it.
    kv::EndOnSignals();
    QString traceError;
    // Before the first window, so that the monitor sees every open from the start.
    const std::unique_ptr<kv::monitor::WireMonitor> monitor = kv::AttachMonitor(options, traceError);
    if (!traceError.isEmpty()) {
        std::fprintf(stderr, "%s: cannot write the trace file %s: %s\n",
                     QCoreApplication::applicationName().toLocal8Bit().constData(),
                     options.trace.toLocal8Bit().constData(), traceError.toLocal8Bit().constData());
        return 2;
    }
    int status = 0;
    try {
        const std::unique_ptr<kv::TMainForm> form = kv::OpenWindows(options, monitor.get());
        status = application.exec();
    } catch (const kv::Exception& e) {
        kv::ShowError(e.message());
    } catch (const std::exception& e) {
        kv::ShowError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        kv::ShowError(QString());
    }
    return status;
}
