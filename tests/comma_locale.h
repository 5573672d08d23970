#pragma once

// Real locales for the tests: de_DE.UTF-8 (a decimal comma) or zh_CN.UTF-8 (the technician's
// own) made with localedef in a temporary folder, so the C library's conversions and
// formatting follow it too, not only Qt's. Qt reads the
// system locale once at start, so the checks run again in a child process of this test
// program; a machine that cannot make the locale fails the test.

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace kv::test {

inline constexpr char kCommaLocaleRun[] = "KV_COMMA_LOCALE_RUN";

// True in the child: the C library's own decimal separator there must be the comma, or
// the child proves nothing.
inline bool InCommaLocale()
{
    if (!qEnvironmentVariableIsSet(kCommaLocaleRun))
        return false;
    const std::lconv* c = std::localeconv();
    EXPECT_STREQ(c->decimal_point, ",") << "the C library is not in the comma locale (LC_ALL "
                                        << qgetenv("LC_ALL").toStdString() << ")";
    return true;
}

// True in a child that RunInLocale started, whichever its locale; Qt must have taken it.
inline bool InLocaleRun()
{
    if (!qEnvironmentVariableIsSet(kCommaLocaleRun))
        return false;
    const QString wanted = qEnvironmentVariable(kCommaLocaleRun).section('.', 0, 0);
    EXPECT_EQ(QLocale::system().name().toStdString(), wanted.toStdString());
    return true;
}

// Runs the current test again in a child process under `locale` (de_DE, zh_CN, ...) with
// UTF-8, made with localedef, and expects it to pass.
inline void RunInLocale(const QString& locale)
{
    SCOPED_TRACE(locale.toStdString());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString name = locale + QStringLiteral(".UTF-8");
    QProcess make;
    make.start(QStringLiteral("localedef"), {"-i", locale, "-f", "UTF-8", dir.filePath(name)});
    // localedef's exit status 1 means warnings only; the locale is made.
    const bool made = make.waitForFinished(60000) && make.exitStatus() == QProcess::NormalExit
                      && make.exitCode() <= 1 && QFile::exists(dir.filePath(name + "/LC_NUMERIC"));
    ASSERT_TRUE(made) << "localedef could not make " << name.toStdString() << " (Debian's locales package): "
                      << make.errorString().toStdString() << make.readAllStandardError().toStdString();

    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LOCPATH", dir.path());
    env.insert("LC_ALL", name);
    env.insert(kCommaLocaleRun, name);
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
    ASSERT_TRUE(child.waitForFinished(60000));
    const std::string output = child.readAll().toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Runs the current test again in a child process under de_DE.UTF-8 and expects it to pass.
inline void RunInCommaLocale()
{
    RunInLocale(QStringLiteral("de_DE"));
}

} // namespace kv::test
