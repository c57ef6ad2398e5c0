#include "drives/CloudDriveMaker.h"

#include "drives/DropboxDrive.h"

std::unique_ptr<CGenericDrive> MakeCloudDrive(int media) {
    switch (media) {
        case 5: return std::make_unique<CDropboxDrive>();
        default: return nullptr;
    }
}
