#include "drives/CloudDriveMaker.h"

#include "drives/DropboxDrive.h"
#include "drives/GoogleDrive.h"
#include "drives/OneDrive.h"

std::unique_ptr<CGenericDrive> MakeCloudDrive(int media) {
    switch (media) {
        case 5: return std::make_unique<CDropboxDrive>();
        case 6: return std::make_unique<CGoogleDrive>();
        case 7: return std::make_unique<COneDrive>();
        default: return nullptr;
    }
}
