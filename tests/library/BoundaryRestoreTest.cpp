// A restore of a local backup set through the loaded library, as a host
// asks for it: CreateRestoreProfile runs the restore to its Ended
// notification.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "platform/Text.h"
#include "support/CapturedCallbacks.h"
#include "support/ChildProcess.h"
#include "support/LoadedLibrary.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace fs = std::filesystem;
using testsupport::CapturedCallbacks;
using testsupport::LoadedLibrary;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

LoadedLibrary& Lib() {
    static LoadedLibrary lib(BACKUP_LIBRARY_PATH);
    return lib;
}

std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(e.path(), folder).string();
        out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : ReadFile(e.path().string());
    }
    return out;
}

class BoundaryRestore : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        // A session of this test's user is the desktop session.
        const passwd* me = ::getpwuid(::geteuid());
        ASSERT_NE(me, nullptr);
        ASSERT_GT(desktop.pid(), 0);
        WriteFile(root / "utmp", desktop.LoginRecord(me->pw_name));
        setenv("QUILLMERE_UTMP", (root / "utmp").c_str(), 1);
        Lib().Uninitialize();
        ASSERT_EQ(Lib().Initialize(u"{}", &CapturedCallbacks::OnLog, &CapturedCallbacks::OnBackup,
                                   &CapturedCallbacks::OnRestore, &cap),
                  0);
    }
    void TearDown() override {
        Lib().Uninitialize();
        unsetenv("QUILLMERE_UTMP");
        unsetenv("QUILLMERE_FOLDER_ROOT");
    }

    bool Ended() {
        std::lock_guard<std::mutex> g(cap.lock);
        for (const auto& r : cap.restores)
            if (r.type == 4) return true;
        return false;
    }

    TempDir root;
    testsupport::SessionProcess desktop;
    CapturedCallbacks cap;
};

}  // namespace

TEST_F(BoundaryRestore, ALocalSetIsRestoredToItsEnd) {
    // A plain set: its word, then the tree as it was backed up.
    const std::string set = root / "backups/Photos";
    fs::create_directories(set + "/home/pictures/2024");
    WriteFile(set + "/backup.attr", std::string("\0\0\0\0", 4));
    WriteFile(set + "/home/pictures/2024/beach.jpg", std::string(150000, '\xAB') + "end");
    WriteFile(set + "/home/pictures/notes.txt", "list\n");
    const std::string out = root / "restored";

    const std::string json = "{\"source\":{\"media\":3,\"location\":\"" + (root / "backups") +
                             "\",\"item\":[\"/Photos\"]},\"destination\":{\"location\":\"" + out + "\"}}";
    auto create = Lib().Get<decltype(::CreateRestoreProfile)>("CreateRestoreProfile");
    ASSERT_EQ(create(u"job-1", platform::Utf8ToUtf16Lenient(json).c_str()), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return Ended(); }));

    auto want = Tree(set);
    want.erase("backup.attr");
    EXPECT_EQ(Tree(out + "/Photos"), want);
    std::lock_guard<std::mutex> g(cap.lock);
    ASSERT_GE(cap.restores.size(), 2u);
    EXPECT_EQ(cap.restores.front().type, 1);
    EXPECT_EQ(cap.restores.back().type, 4);
    EXPECT_EQ(cap.restores.back().id, u"job-1");
    EXPECT_NE(cap.restores.back().json.find(u"\"iProgress\":100"), std::u16string::npos);
    EXPECT_NE(cap.restores.back().json.find(u"\"iFilesErrors\":0"), std::u16string::npos);
}

TEST_F(BoundaryRestore, AHostThatDeclinesTheStartHearsTheRestoreEnd) {
    const std::string set = root / "backups/Photos";
    fs::create_directories(set + "/home");
    WriteFile(set + "/backup.attr", std::string("\0\0\0\0", 4));
    WriteFile(set + "/home/notes.txt", "list\n");
    const std::string out = root / "restored";
    // Anything but "continue" declines.
    cap.answer = 0;
    const std::string json = "{\"source\":{\"media\":3,\"location\":\"" + (root / "backups") +
                             "\",\"item\":[\"/Photos\"]},\"destination\":{\"location\":\"" + out + "\"}}";
    auto create = Lib().Get<decltype(::CreateRestoreProfile)>("CreateRestoreProfile");
    ASSERT_EQ(create(u"job-2", platform::Utf8ToUtf16Lenient(json).c_str()), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return Ended(); })) << "no Ended after a declined start";
    EXPECT_FALSE(fs::exists(out + "/Photos/home/notes.txt"));
    std::lock_guard<std::mutex> g(cap.lock);
    ASSERT_EQ(cap.restores.size(), 2u);
    EXPECT_EQ(cap.restores.front().type, 1);
    EXPECT_EQ(cap.restores.back().id, u"job-2");
    EXPECT_NE(cap.restores.back().json.find(u"\"iLastError\":103"), std::u16string::npos);
}
