// How the engines reach the host's status callbacks. The library's server
// implements it; the answer 3 lets an engine go on, and a missing callback
// answers 0.
#pragma once

#include <string_view>

class IHostStatusSink {
public:
    virtual int SendBackupStatus(int type, std::string_view profileId, std::u16string_view json) = 0;
    virtual int SendRestoreStatus(int type, std::string_view restoreId, std::u16string_view json) = 0;

protected:
    ~IHostStatusSink() = default;
};
