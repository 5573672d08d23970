#pragma once

// What the fuzz targets share: a hard stop on a broken property, and a line that answers
// parameter reads from a table.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "device/register_map.h"
#include "link/serial_link.h"
#include "sim/model_port.h"
#include "tests/scripted_device.h"

namespace kv::fuzz {

inline void check(bool condition, const char* property)
{
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

// The in-process line answering every 0x32 request with the register's value from
// `params`, as the transducer would; from request number `silentFrom` on it answers nothing.
struct ParameterLine : sim::InProcessLine {
    std::array<uint16_t, 256> params{};
    int silentFrom = -1;
    int requests = 0;
};

inline void InstallParameterLine(const std::shared_ptr<ParameterLine>& line)
{
    ParameterLine* p = line.get();
    line->respond = [p](const LineSettings&, const uint8_t* data, size_t size) {
        std::vector<sim::Arrival> out;
        const int n = p->requests++;
        if (size != 8 || data[1] != FnReadParameter || (p->silentFrom >= 0 && n >= p->silentFrom))
            return out;
        const uint16_t v = p->params[data[3]];
        // Asked at station 0, a transducer answers from its own address, as the simulator does.
        const uint8_t from = data[0] == 0 ? static_cast<uint8_t>(p->params[Param::Addr] & 0xFF) : data[0];
        for (uint8_t b : test::WithCrc({from, data[1], data[2], data[3], static_cast<uint8_t>(v >> 8),
                                        static_cast<uint8_t>(v & 0xFF)}))
            out.push_back({b, 0});
        return out;
    };
    sim::InstallInProcessLine(line);
}

} // namespace kv::fuzz
