/*
 * Times one libmodbus RTU read of registers 0 to 28 at station 1; a failure at any step leaves the
 * result at -1.
 */
#include "tests/bench_generic_master.h"

#include <modbus/modbus.h>

#include <chrono>
#include <cstdint>

namespace kv::test {

double GenericMasterReadoutMs(const std::string& device, int baud)
{
    modbus_t* ctx = modbus_new_rtu(device.c_str(), baud, 'N', 8, 1);
    if (!ctx)
        return -1;
    double ms = -1;
    uint16_t words[29];
    if (modbus_set_slave(ctx, 1) == 0 && modbus_connect(ctx) == 0) {
        // Taken after connecting, so opening the port is not counted.
        const auto start = std::chrono::steady_clock::now();
        if (modbus_read_registers(ctx, 0, 29, words) == 29)
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        modbus_close(ctx);
    }
    modbus_free(ctx);
    return ms;
}

} // namespace kv::test
