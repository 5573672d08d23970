#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include <QByteArray>
#include <QString>

#include "link/serial_link.h"
#include "sim/model_port.h"

// Readable failure messages for Qt strings and line settings.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace kv {

inline void PrintTo(const LineSettings& s, std::ostream* os)
{
    const char* parity[] = {"none", "odd", "even"};
    *os << s.baudRate << " bit/s " << parity[static_cast<int>(s.parity)] << ' ' << s.stopBits;
}

} // namespace kv

namespace kv::test {

// The run's one clock: the link's ticks, sleeps and wire times and the in-process line's.
using sim::FakeClock;

// Puts the link in one mode for a scope, then back in the one it was in.
class LinkMode {
public:
    explicit LinkMode(bool quick) : was_(QuickLink()) { SetQuickLink(quick); }
    ~LinkMode() { SetQuickLink(was_); }
    LinkMode(const LinkMode&) = delete;
    LinkMode& operator=(const LinkMode&) = delete;

private:
    bool was_;
};

// An environment variable set (or unset) for a scope, then put back as it was, also when an
// assertion ends the test early.
class EnvVar {
public:
    EnvVar(std::string name, const QByteArray& value) : EnvVar(std::move(name)) { set(value); }
    explicit EnvVar(std::string name)
        : name_(std::move(name)), wasSet_(qEnvironmentVariableIsSet(name_.c_str())), was_(qgetenv(name_.c_str()))
    {
        unset();
    }
    ~EnvVar()
    {
        if (wasSet_)
            qputenv(name_.c_str(), was_);
        else
            qunsetenv(name_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

    void set(const QByteArray& value) { qputenv(name_.c_str(), value); }
    void unset() { qunsetenv(name_.c_str()); }

private:
    std::string name_;
    bool wasSet_;
    QByteArray was_;
};

// The link wired to an in-process transducer, no port held at the start.
class InProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        line = std::make_shared<sim::InProcessLine>();
        line->clock = &clock;
        sim::InstallInProcessLine(line);
        clock.install();
    }
    void TearDown() override
    {
        ClosePort();
        SetDeviceFactory(nullptr);
        FakeClock::uninstall();
    }
    sim::TransducerModel& model() { return line->model; }
    const sim::TransducerModel& model() const { return line->model; }
    // Opens the port at the transducer's own line setting (9600, none, 1 by default).
    void openAtDefault() { ASSERT_TRUE(OpenPort(1, 6, 1, 1)); }

    std::shared_ptr<sim::InProcessLine> line;
    FakeClock clock;
};

} // namespace kv::test
