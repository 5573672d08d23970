#include <QAction>

#include "commands/command_texts.h"
#include "commands/commands.h"
#include "console/main.h"

namespace kv {

void TMainForm::BitBtn_CheckClick()
{
    if (!PortGuard())
        return;
    // The first line at once, the others together: a repaint of the whole list for each
    // would take longer than the reply itself at a fast rate.
    const LogBatch together(*this);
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
