// The engine's failure line: "<source file> failed at line <n>." at level 1,
// naming the place in the source that gave up.
#pragma once

#include "core/Log.h"

#define LOG_FAILURE_LINE() LogMessage(eLogError, "%s failed at line %i.", __FILE__, __LINE__)
