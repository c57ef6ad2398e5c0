// A restore run as root into a folder another account owns: that account's
// links, put in the target's place before the restore or swapped in while
// it runs, never lead it anywhere else.
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>

#include <cstring>
#include <mutex>

#include "RestoreLocalFixture.h"

using namespace restorelocaltest;

namespace {

constexpr uid_t kOther = 65534;

class RestoreTargetLinks : public RestoreLocal {
protected:
    void SetUp() override {
        RestoreLocal::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to restore into another account's folder";
        // The other account's folder, and a folder only root may write.
        fs::create_directories(share);
        ASSERT_EQ(::chown(share.c_str(), kOther, kOther), 0);
        fs::create_directories(rootOnly);
        ASSERT_EQ(::chmod(rootOnly.c_str(), 0755), 0);
        WriteSet(backups + "/Set", 0x00, root / "src");
    }

    // A link at path to to, owned by owner.
    static void Link(const std::string& to, const std::string& path, uid_t owner) {
        fs::create_directory_symlink(to, path);
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    }

    bool Logged(const std::string& text) {
        std::lock_guard<std::mutex> g(logs.lock);
        for (const auto& l : logs.logs)
            if (UnicodeToANSI(l.text).find(text) != std::string::npos) return true;
        return false;
    }

    RunResult RunInto(const std::string& target) {
        RESTOREPROFILE job = Job({"/Set"});
        job.destinationLocation = target;
        return RunJob(job);
    }

    const std::string share = root / "share";
    const std::string rootOnly = root / "rootonly";
};

}  // namespace

TEST_F(RestoreTargetLinks, ALinkOfAnotherAccountOnTheTargetsWayIsNotFollowed) {
    struct Case {
        const char* name;
        std::string link;    // where the link lies
        std::string target;  // the job's target
        uid_t owner;
        bool followed;
    } cases[] = {
        {"the target itself", share + "/target", share + "/target", kOther, false},
        {"a folder on the way", share + "/way", share + "/way/target", kOther, false},
        {"root's link", share + "/rootlink", share + "/rootlink/target", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(rootOnly);
        fs::create_directories(rootOnly);
        Link(rootOnly, c.link, c.owner);
        {
            std::lock_guard<std::mutex> g(logs.lock);
            logs.logs.clear();
        }
        const RunResult run = RunInto(c.target);
        if (c.followed) {
            EXPECT_EQ(run.error, 0);
            EXPECT_EQ(restoretest::TreeDigest(rootOnly + "/target/Set"), restoretest::TreeDigest(root / "src"));
            EXPECT_TRUE(Logged("Restoring into " + rootOnly + "/target")) << "the log names the resolved target";
        } else {
            EXPECT_EQ(run.error, 100);
            EXPECT_TRUE(fs::is_empty(rootOnly)) << "nothing written through the link";
            EXPECT_TRUE(Logged(c.link + " of another account (nobody, uid 65534)") ||
                        Logged(c.link + " of another account (?, uid 65534)"))
                << "the link and its owner are named";
        }
        fs::remove(c.link);
    }
}

TEST_F(RestoreTargetLinks, ATargetSwappedForALinkWhileTheRestoreRunsIsStillTheOneWrittenTo) {
    // Files in many folders, so that most are still to come when the swap is made.
    for (int d = 0; d < 8; ++d)
        for (int f = 0; f < 5; ++f)
            WriteFile(Src("d" + std::to_string(d) + "/f" + std::to_string(f)), Bytes(50000, 1 + d * 5 + f));
    WriteSet(backups + "/Set", 0x00, root / "src");
    const std::string target = share + "/target";
    const std::string link = share + "/link";
    fs::create_directories(target);
    ASSERT_EQ(::chown(target.c_str(), kOther, kOther), 0);
    Link(rootOnly, link, kOther);
    // Once files are being restored, the owner exchanges the target and the link.
    std::once_flag swap;
    server.onNote = [&](int type) {
        if (type != 3) return;
        std::call_once(swap, [&] {
            EXPECT_EQ(::syscall(SYS_renameat2, AT_FDCWD, target.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0)
                << std::strerror(errno);
        });
    };
    const RunResult run = RunInto(target);
    server.onNote = nullptr;
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(run.status.iFilesErrors, 0);
    EXPECT_TRUE(fs::is_empty(rootOnly)) << "nothing written through the link";
    // The folder opened at the start, now at the link's old place, holds it all.
    ASSERT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(restoretest::TreeDigest(link + "/Set"), restoretest::TreeDigest(root / "src"));
}
