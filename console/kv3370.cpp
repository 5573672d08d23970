// Entry point of the KV3370-5 calibration and configuration tool.

#include <QApplication>

#include "console/main.h"
#include "formlib/formlib.h"

int main(int argc, char** argv)
{
    // Created outside the try block, so it still exists when a handler below shows its error box.
    QApplication application(argc, argv);
    try {
        kv::SetApplicationTitle(QStringLiteral("KV3370-5标定软件 V1.0"));
        kv::TMainForm form;
        kv::MainForm = &form;
        form.show();
        application.exec();
        // Cleared while the form is still alive, so the global never points at a window being
        // destroyed.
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
