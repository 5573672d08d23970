// Entry point of the KV3370-5 calibration and configuration tool.

#include <cstdio>
#include <memory>

#include <QApplication>

#include "app/command_line.h"
#include "console/main.h"
#include "formlib/formlib.h"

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

    QApplication application(argc, argv);
    try {
        const std::unique_ptr<kv::TMainForm> form = kv::OpenWindows(options);
        application.exec();
        kv::MainForm = nullptr;
    } catch (const kv::Exception& e) {
        kv::ShowError(e.message());
    } catch (const std::exception& e) {
        kv::ShowError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        kv::ShowError(QString());
    }
    return 0;
}
