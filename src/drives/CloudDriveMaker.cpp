#include "drives/CloudDriveMaker.h"

std::unique_ptr<CGenericDrive> MakeCloudDrive(int media) {
    switch (media) {
        default: return nullptr;
    }
}
