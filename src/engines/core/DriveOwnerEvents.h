// The host notifications an engine sends for what its drives report to
// their owner (IDriveOwner): the drives only tell, the engines build the
// documents.
#pragma once

#include <string_view>

#include "drives/DriveOwner.h"
#include "engines/core/HostStatusSink.h"

// Authorization needed, for the owner's backup profile or restore job;
// function names the drive callback that saw the refusal. Nothing is sent
// without a sink or for an owner that runs neither.
void SendAuthorizationNeeded(IHostStatusSink* sink, const IDriveOwner& owner, std::string_view function);
