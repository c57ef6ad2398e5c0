// Makes the cloud drive of a media code.
#pragma once

#include <memory>

#include "drives/GenericDrive.h"

// The drive of media 5 (Dropbox), 6 (Google Drive) or 7 (OneDrive); null for
// any other code, which the callers take for an invalid destination.
std::unique_ptr<CGenericDrive> MakeCloudDrive(int media);
