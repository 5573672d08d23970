#pragma once

#include <QString>

namespace kv {

// The one line said when no window can open: why, judged from the window platform and the
// displays the environment names (empty when unset), and how to run the tool instead.
QString NoDisplayLine(const QString& program, const QString& platform, const QString& display,
                      const QString& waylandDisplay);

// Held while the application object starts its window platform. Qt's messages meanwhile
// are kept back; when no platform can start, the program prints NoDisplayLine for the
// environment and ends with exit status 1 instead of Qt's abort. Started() (or the end of
// the guard) passes the kept messages on.
class PlatformStartGuard {
public:
    explicit PlatformStartGuard(const QString& program);
    ~PlatformStartGuard();
    PlatformStartGuard(const PlatformStartGuard&) = delete;
    PlatformStartGuard& operator=(const PlatformStartGuard&) = delete;
    void Started();
};

} // namespace kv
