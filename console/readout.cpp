#include <QAction>

#include "commands/command_texts.h"
#include "commands/commands.h"
#include "console/main.h"

namespace kv {

void TMainForm::BitBtn_CheckClick()
{
    if (!PortGuard())
        return;
    appendLines(ReadoutText(ReadMeasurements(Link(), DeviceAddress), DisplayMode, RatedVoltage, RatedCurrent));
}

void TMainForm::MenuItem_RawClick()
{
    DisplayMode = 1;
    MenuItem_Raw->setChecked(true);
    MenuItem_Real->setChecked(false);
}

void TMainForm::MenuItem_RealClick()
{
    DisplayMode = 2;
    MenuItem_Raw->setChecked(false);
    MenuItem_Real->setChecked(true);
}

void TMainForm::BitBtn_ClearPowerClick()
{
    if (!PortGuard())
        return;
    appendLines(EnergyResetText(ResetEnergy(Link(), DeviceAddress)));
}

} // namespace kv
