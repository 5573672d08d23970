#pragma once

// The small form library the windows are built on, one header per concern.

#include "formlib/accessible.h"
#include "formlib/controls.h"
#include "formlib/conversions.h"
#include "formlib/csv.h"
#include "formlib/factories.h"
#include "formlib/messages.h"
#include "formlib/palette.h"
#include "formlib/placement.h"
