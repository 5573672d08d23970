#pragma once

#include <pty.h>
#include <unistd.h>

#include <string>

namespace kv::test {

// A pseudo-terminal whose tool end (name) the tests open; master is the peer's end.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;
    Pty()
    {
        char buf[256] = {};
        if (openpty(&master, &slave, buf, nullptr, nullptr) == 0)
            name = buf;
        // The tool's end stays open through its own descriptor here, so that the master
        // never reads end-of-line while the tool closes and reopens.
    }
    ~Pty()
    {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

} // namespace kv::test
