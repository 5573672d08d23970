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

void TMainForm::N1Click()
{
    DisplayMode = 1;
    N1->setChecked(true);
    N2->setChecked(false);
}

void TMainForm::N2Click()
{
    DisplayMode = 2;
    N1->setChecked(false);
    N2->setChecked(true);
}

void TMainForm::BitBtn_ClearPowerClick()
{
    if (!PortGuard())
        return;
    appendLines(EnergyResetText(ResetEnergy(Link(), DeviceAddress)));
}

} // namespace kv
