#include <gtest/gtest.h>

#include <QApplication>

#include "link/serial_link.h"
#include "tests/comma_locale.h"

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    // The tests expect the numbers of the C locale whatever the developer's is; the comma
    // locale's tests run their own child in it.
    if (!qEnvironmentVariableIsSet(kv::test::kCommaLocaleRun))
        qputenv("LC_ALL", "C.UTF-8");
    QApplication app(argc, argv);
    // CTest runs the link and console tests once with each link, as the operator chooses it.
    kv::SetQuickLink(qgetenv("KV3370_TEST_QUICK") == "1");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
