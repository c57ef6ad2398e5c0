#include "drives/CloudDriveMaker.h"

#include "drives/GoogleDrive.h"

std::unique_ptr<CGenericDrive> MakeCloudDrive(int media) {
    switch (media) {
        case 6: return std::make_unique<CGoogleDrive>();
        default: return nullptr;
    }
}
