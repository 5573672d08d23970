#pragma once

// What the station's tests share: a short plan, finding a control by its accessible name,
// waiting on the window's thread, and a device that shows each request before passing it on.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include "link/serial_device.h"

namespace kv::station::test {

// A plan of two steps, for the tests of what happens around a run rather than in it.
inline const char* const kShortPlan = R"({
  "verification": { "points": [ { "voltage": 1, "current": 1, "power_factor": 1 } ] },
  "steps": [ { "step": "connect" }, { "step": "clear_gains" } ]
})";

// Serves the window's events until done() holds; false once ms have passed without it.
inline bool WaitFor(const std::function<bool()>& done, int ms = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

template <typename T>
T* Named(QWidget& root, const QString& name)
{
    for (T* w : root.findChildren<T*>())
        if (w->accessibleName() == name)
            return w;
    ADD_FAILURE() << "no control named " << name.toStdString();
    return nullptr;
}

// Passes every call on to the inner device; a test's device overrides what it changes.
class PassingDevice : public SerialDevice {
public:
    explicit PassingDevice(std::unique_ptr<SerialDevice> inner) : inner_(std::move(inner)) {}
    bool open(const std::string& n) override { return inner_->open(n); }
    void close() override { inner_->close(); }
    bool applySettings(const LineSettings& s) override { return inner_->applySettings(s); }
    void purgeAll() override { inner_->purgeAll(); }
    void purgeInput() override { inner_->purgeInput(); }
    bool startWrite(const uint8_t* data, size_t size) override { return inner_->startWrite(data, size); }
    bool finishWrite(int ms) override { return inner_->finishWrite(ms); }
    bool read(uint8_t* b, size_t size, int ms, size_t& got) override { return inner_->read(b, size, ms, got); }

protected:
    std::unique_ptr<SerialDevice> inner_;
};

// Hands every 8-byte request to tap (when set) before the inner device writes it.
class TapDevice final : public PassingDevice {
public:
    TapDevice(std::unique_ptr<SerialDevice> inner, std::function<void(const uint8_t*)>& tap)
        : PassingDevice(std::move(inner)), tap_(tap)
    {
    }
    bool startWrite(const uint8_t* data, size_t size) override
    {
        if (tap_ && size == 8)
            tap_(data);
        return inner_->startWrite(data, size);
    }

private:
    std::function<void(const uint8_t*)>& tap_;
};

} // namespace kv::station::test
