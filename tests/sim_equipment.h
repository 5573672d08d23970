#pragma once

// The simulated instruments (kv3370-sim --instruments) as the station's reference equipment,
// completed as a technician does: certificates, due in a year, stated accuracies.

#include <QDate>
#include <QList>

#include "station/equipment.h"

namespace kv::test {

inline QList<station::ReferenceEquipment> SimEquipment()
{
    using station::EquipmentRole;
    const QDate due = QDate::currentDate().addYears(1);
    return {{"KV3370-SIM", "SOURCE", "1001", "SIM-C1", due, EquipmentRole::Source, 0.05},
            {"KV3370-SIM", "VOLTMETER", "1002", "SIM-C2", due, EquipmentRole::Voltmeter, 0.01},
            {"KV3370-SIM", "REFMETER", "1003", "SIM-C3", due, EquipmentRole::Meter, 0.02}};
}

} // namespace kv::test
