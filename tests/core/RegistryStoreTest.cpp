#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/Configuration.h"
#include "core/RegistryStore.h"
#include "core/Security.h"
#include "core/Utils.h"
#include "platform/KnownFolders.h"
#include "platform/Token.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using testsupport::ReadFile;
using testsupport::RunInChild;
using testsupport::Signal;
using testsupport::TempDir;
using testsupport::WaitForChild;
using testsupport::WriteFile;

namespace {

const char kKey[] = "Software\\Quillmere Ltd.\\Quillmere\\Backup\\Information";

class RegistryStoreTest : public ::testing::Test {
protected:
    std::string HivePath() const { return m_dir / "hive/registry.json"; }

    TempDir m_dir;
};

}  // namespace

TEST_F(RegistryStoreTest, TypedValuesRoundTrip) {
    const double date = 45000.25;
    const std::vector<std::pair<const char*, RegValue>> cases = {
        {"Dword", RegValue::Dword(0xFFFFFFFFu)},
        {"Qword", RegValue::Qword(0x0123456789ABCDEFull)},
        {"Text", RegValue::Text("caf\xC3\xA9 \"quoted\"")},
        {"TextWithZero", RegValue::Text(std::string("a\0b", 3))},
        {"Binary", RegValue::Binary(&date, sizeof date)},
        {"EmptyBinary", RegValue::Binary(nullptr, 0)},
    };
    CRegistryStore store(HivePath());
    for (const auto& [name, value] : cases) ASSERT_TRUE(store.WriteValue(kKey, name, value)) << name;
    CRegistryStore reopened(HivePath());
    for (const auto& [name, value] : cases) {
        RegValue got;
        ASSERT_EQ(reopened.ReadValue(kKey, name, got), RegResult::kOk) << name;
        EXPECT_EQ(got, value) << name;
    }
    RegValue got;
    ASSERT_EQ(reopened.ReadValue(kKey, "Binary", got), RegResult::kOk);
    double back = 0;
    ASSERT_EQ(got.data.size(), sizeof back);
    memcpy(&back, got.data.data(), sizeof back);
    EXPECT_EQ(back, date);
    uint32_t d = 0;
    uint64_t q = 0;
    EXPECT_FALSE(got.AsDword(d));
    ASSERT_EQ(reopened.ReadValue(kKey, "Dword", got), RegResult::kOk);
    EXPECT_TRUE(got.AsDword(d));
    EXPECT_FALSE(got.AsQword(q));
    EXPECT_EQ(d, 0xFFFFFFFFu);
}

TEST_F(RegistryStoreTest, FileLayoutIsPinned) {
    CRegistryStore store(HivePath(), 0644);
    const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    ASSERT_TRUE(store.WriteValue(kKey, "OnlineDriveQuota", RegValue::Dword(10240)));
    ASSERT_TRUE(store.WriteValue(kKey, "LastRetrievedQuota", RegValue::Binary(bytes, sizeof bytes)));
    ASSERT_TRUE(store.WriteValue("Other", "Name", RegValue::Text("x")));
    ASSERT_TRUE(store.WriteValue("Other", "Big", RegValue::Qword(1ull << 40)));
    ASSERT_TRUE(store.WriteValue(kKey, "OnlineDriveQuota", RegValue::Dword(7)));  // replaced in place
    EXPECT_EQ(ReadFile(HivePath()),
              "{\"Software\\\\Quillmere Ltd.\\\\Quillmere\\\\Backup\\\\Information\":"
              "{\"OnlineDriveQuota\":{\"type\":\"REG_DWORD\",\"value\":7},"
              "\"LastRetrievedQuota\":{\"type\":\"REG_BINARY\",\"value\":\"00AB7F\"}},"
              "\"Other\":{\"Name\":{\"type\":\"REG_SZ\",\"value\":\"x\"},"
              "\"Big\":{\"type\":\"REG_QWORD\",\"value\":1099511627776}}}");
    struct stat st {};
    ASSERT_EQ(::stat(HivePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RegistryStoreTest, MissingKeysValuesAndFiles) {
    CRegistryStore store(HivePath());
    RegValue v;
    EXPECT_EQ(store.ReadValue(kKey, "x", v), RegResult::kNotFound);  // no file yet
    EXPECT_FALSE(store.KeyExists(kKey));
    EXPECT_EQ(store.DeleteValue(kKey, "x"), RegResult::kNotFound);
    EXPECT_FALSE(PathExists(HivePath()));  // deleting nothing writes nothing

    ASSERT_TRUE(store.WriteValue(kKey, "a", RegValue::Dword(1)));
    EXPECT_TRUE(store.KeyExists(kKey));
    EXPECT_FALSE(store.KeyExists("Software"));  // keys are whole paths
    EXPECT_EQ(store.ReadValue(kKey, "b", v), RegResult::kNotFound);
    EXPECT_EQ(store.ReadValue("Nope", "a", v), RegResult::kNotFound);
    EXPECT_EQ(store.ReadValue(kKey, "A", v), RegResult::kNotFound);  // exact names

    EXPECT_EQ(store.DeleteValue(kKey, "a"), RegResult::kOk);
    EXPECT_EQ(store.DeleteValue(kKey, "a"), RegResult::kNotFound);
    EXPECT_TRUE(store.KeyExists(kKey));  // an emptied key stays
    EXPECT_FALSE(CRegistryStore("").WriteValue(kKey, "a", RegValue::Dword(1)));
}

TEST_F(RegistryStoreTest, DamagedHiveIsNeitherReadNorOverwritten) {
    CRegistryStore store(HivePath());
    ASSERT_TRUE(store.WriteValue(kKey, "a", RegValue::Dword(1)));
    const std::string damaged = "{\"Software\":{\"a\":";
    WriteFile(HivePath(), damaged);
    RegValue v;
    EXPECT_EQ(store.ReadValue(kKey, "a", v), RegResult::kFailed);
    EXPECT_FALSE(store.WriteValue(kKey, "b", RegValue::Dword(2)));
    EXPECT_EQ(store.DeleteValue(kKey, "a"), RegResult::kFailed);
    EXPECT_EQ(ReadFile(HivePath()), damaged);

    // A value of an unknown shape reads as failed; its neighbours are fine.
    WriteFile(HivePath(), "{\"K\":{\"odd\":{\"type\":\"REG_DWORD\",\"value\":-1},"
                          "\"hex\":{\"type\":\"REG_BINARY\",\"value\":\"0G\"},"
                          "\"ok\":{\"type\":\"REG_DWORD\",\"value\":5}}}");
    EXPECT_EQ(store.ReadValue("K", "odd", v), RegResult::kFailed);
    EXPECT_EQ(store.ReadValue("K", "hex", v), RegResult::kFailed);
    ASSERT_EQ(store.ReadValue("K", "ok", v), RegResult::kOk);
    EXPECT_EQ(v, RegValue::Dword(5));
}

TEST_F(RegistryStoreTest, ConcurrentWriterProcessesLoseNothing) {
    constexpr int kWriters = 3, kValues = 60;
    Signal start;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        children.push_back(RunInChild([&, w] {
            start.Receive();
            CRegistryStore store(HivePath());
            for (int i = 0; i < kValues; ++i) {
                const std::string name = "w" + std::to_string(w) + "." + std::to_string(i);
                if (!store.WriteValue(kKey, name, RegValue::Dword(static_cast<uint32_t>(w * 1000 + i)))) return 1;
                if (!store.WriteValue("Shared", "last", RegValue::Dword(static_cast<uint32_t>(w)))) return 1;
            }
            return 0;
        }));
        ASSERT_GT(children.back(), 0);
    }
    for (int w = 0; w < kWriters; ++w) start.Send();
    for (pid_t c : children) EXPECT_EQ(WaitForChild(c), 0);

    CRegistryStore store(HivePath());
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kValues; ++i) {
            const std::string name = "w" + std::to_string(w) + "." + std::to_string(i);
            RegValue v;
            ASSERT_EQ(store.ReadValue(kKey, name, v), RegResult::kOk) << name;
            EXPECT_EQ(v, RegValue::Dword(static_cast<uint32_t>(w * 1000 + i)));
        }
    }
    RegValue last;
    EXPECT_EQ(store.ReadValue("Shared", "last", last), RegResult::kOk);
}

TEST_F(RegistryStoreTest, HivesLieInTheDataAndConfigFolders) {
    ResetConfigurationForTesting();
    ASSERT_TRUE(LoadConfiguration("{\"InternalStorageLocation\":\"" + m_dir.path() + "/data\"}"));
    platform::SetKnownFolderOverride(platform::kFolderRoamingAppData, m_dir / "config");
    EXPECT_EQ(RegistryHivePath(eRegistryHive::LocalMachine), m_dir / "data/registry-machine.json");
    EXPECT_EQ(RegistryHivePath(eRegistryHive::CurrentUser), m_dir / "config/Quillmere/Backup/registry-user.json");

    // Deleting from the user's hive: a missing key or value is success.
    EXPECT_TRUE(DeleteRegistryValue(kKey, "TempAllowScheduledBackups"));
    ASSERT_TRUE(OpenRegistryHive(eRegistryHive::CurrentUser)
                    .WriteValue(kKey, "TempAllowScheduledBackups", RegValue::Dword(1)));
    EXPECT_TRUE(DeleteRegistryValue(kKey, "TempAllowScheduledBackups"));
    EXPECT_TRUE(DeleteRegistryValue(kKey, "TempAllowScheduledBackups"));
    RegValue v;
    EXPECT_EQ(OpenRegistryHive(eRegistryHive::CurrentUser).ReadValue(kKey, "TempAllowScheduledBackups", v),
              RegResult::kNotFound);
    WriteFile(RegistryHivePath(eRegistryHive::CurrentUser), "not json");
    EXPECT_FALSE(DeleteRegistryValue(kKey, "TempAllowScheduledBackups"));

    if (::geteuid() == 0) {
        // The user hive follows the user the thread stands for.
        // The machine hive is the engine's: written even where that user may not go.
        std::string impersonated;
        bool machineWritten = false;
        std::thread([&] {
            platform::CScopedImpersonation as(platform::CUserToken{65534, 65534, {}});
            impersonated = RegistryHivePath(eRegistryHive::CurrentUser);
            machineWritten = OpenRegistryHive(eRegistryHive::LocalMachine).WriteValue(kKey, "OnlineDriveQuota",
                                                                                      RegValue::Dword(1));
        }).join();
        EXPECT_TRUE(machineWritten);
        struct stat st {};
        ASSERT_EQ(::stat(RegistryHivePath(eRegistryHive::LocalMachine).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        const std::string home = platform::HomeFolderOfUser(65534);
        if (!home.empty()) {
            EXPECT_EQ(impersonated, home + "/.config/Quillmere/Backup/registry-user.json");
        }
    }
    platform::ClearKnownFolderOverrides();
    ResetConfigurationForTesting();
}
