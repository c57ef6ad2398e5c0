// The server passes device events to every running engine, holding its
// own reference on each and not the engine-list lock while an engine runs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "engines/devices/DeviceNotification.h"
#include "library/BackupServer.h"

namespace {

class DeviceProbe final : public CBackupEngine {
public:
    explicit DeviceProbe(CBackupServer& server, bool allowRemoval) : m_server(server), m_allow(allowRemoval) {}
    bool OnDeviceArrival(const DEVICEINFO* d) override { return Note(d, arrivals); }
    bool OnDeviceRemoval(const DEVICEINFO* d) override { return Note(d, removals); }
    bool OnDeviceQueryRemove(const DEVICEINFO* d) override {
        Note(d, queries);
        return m_allow;
    }

    int arrivals = 0, removals = 0, queries = 0;
    int lockedDuringCall = 0;
    int referencedDuringCall = 0;
    std::string lastId;

private:
    bool Note(const DEVICEINFO* d, int& counter) {
        ++counter;
        lastId = d->instanceId;
        bool free = false;
        std::thread([&] {
            free = m_server.m_csEngines.TryEnter();
            if (free) m_server.m_csEngines.Leave();
        }).join();
        if (!free) ++lockedDuringCall;
        if (RefCount() >= 2) ++referencedDuringCall;
        return true;
    }
    CBackupServer& m_server;
    bool m_allow;
};

TEST(ServerDeviceEvents, EveryRunningEngineHearsOnceWithoutTheListLock) {
    CBackupServer server(nullptr, nullptr, nullptr, nullptr);
    DeviceProbe a(server, true), b(server, false);
    a.AddRef();  // the runners' references
    b.AddRef();
    server.AddRunningEngine(&a);
    server.AddRunningEngine(&b);
    DEVICEINFO disk;
    disk.instanceId = "DISK\\ACME_STICK\\S1";
    disk.volumes["/media/stick"] = {0x1234ABCDu, 0};

    server.DeviceArrived(disk);
    server.DeviceRemoved(disk);
    // One engine refuses; both are asked.
    EXPECT_FALSE(server.DeviceQueryRemove(disk));
    for (DeviceProbe* p : {&a, &b}) {
        EXPECT_EQ(p->arrivals, 1);
        EXPECT_EQ(p->removals, 1);
        EXPECT_EQ(p->queries, 1);
        EXPECT_EQ(p->lastId, disk.instanceId);
        EXPECT_EQ(p->lockedDuringCall, 0);
        EXPECT_EQ(p->referencedDuringCall, 3);
        EXPECT_EQ(p->RefCount(), 1);  // the server's own references are dropped again
    }
    server.RemoveRunningEngine(&a);
    server.RemoveRunningEngine(&b);
}

}  // namespace
