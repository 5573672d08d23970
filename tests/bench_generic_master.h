#pragma once

#include <string>

namespace kv::test {

// Wall ms of one read of the 29 measurement registers by a generic Modbus master (libmodbus)
// on `device` at `baud`, 8N1, station 1; negative when the read failed or libmodbus is absent.
double GenericMasterReadoutMs(const std::string& device, int baud);

} // namespace kv::test
