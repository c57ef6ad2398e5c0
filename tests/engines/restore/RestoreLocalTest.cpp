// The local restore engine run as the library's runner runs it, over
// backups written through the local-folder drive.
#include <dlfcn.h>
#include <pthread.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>


#include "RestoreLocalFixture.h"
#include "support/ChildProcess.h"

using namespace restorelocaltest;


TEST_F(RestoreLocal, EachKindOfSetComesBackByteForByte) {
    const struct {
        const char* name;
        uint32_t word;
    } cases[] = {
        {"Plain", 0x00}, {"Compressed", 0x01}, {"Encrypted", 0x02}, {"Both", 0x03},
    };
    std::vector<std::string> items;
    for (const auto& c : cases) {
        WriteSet(backups + "/" + c.name, c.word, root / "src");
        items.push_back(std::string("/") + c.name);
    }
    logs.TakeLogs();
    const RunResult run = RunJob(Job(items));
    ASSERT_NO_FATAL_FAILURE(restoretest::ExpectACleanEnd(run));
    const auto want = Tree(root / "src");
    for (const auto& c : cases) EXPECT_EQ(Tree(out + "/" + c.name), want) << c.name;
    // A good restore of any set says nothing alarming (a compressed set's
    // attribute word is no stray file).
    for (const auto& l : logs.TakeLogs()) EXPECT_GT(l.level, eLogWarning) << UnicodeToANSI(l.text);

    // Started first, Ended last, progress in between, all with the job's id.
    const auto notes = server.Notes();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes.front().type, 1);
    EXPECT_EQ(notes.back().type, 4);
    for (const auto& n : notes) EXPECT_EQ(n.id, "r1");
    EXPECT_GE(server.Count(3), 1);
    EXPECT_EQ(server.Count(6), 0);
}

TEST_F(RestoreLocal, SetsNestedInOthersRestoreWithTheirOwnSettings) {
    // The outer set holds "docs" and "top.dat"; the inner set lies in the
    // outer's folder "inner" and holds the same tree. A file after the
    // inner set must be read with the outer's settings again.
    const struct {
        const char* name;
        uint32_t outer, inner;
        bool restores;
    } cases[] = {
        {"compressed in plain", 0x00, 0x01, true},
        {"plain in compressed", 0x01, 0x00, true},
        {"plain in encrypted", 0x03, 0x00, true},
        {"encrypted in encrypted", 0x02, 0x03, true},
        {"encrypted in plain", 0x00, 0x02, false},
    };
    WriteFile(Src("zz-last.txt"), "after the inner set\n");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string set = "N" + std::to_string(n++);
        fs::create_directories(root / "inner-src");
        WriteSet(backups + "/" + set, c.outer, root / "src");
        // The folder the inner set lives in, made by the outer set.
        CLocalDrive outer;
        outer.SetRoot(backups + "/" + set);
        const auto key = PhraseKey();
        if (c.outer & eBackupAttrEncrypted) outer.SetKey(key.data());
        LocalItemList top;
        ASSERT_TRUE(outer.ListDirectory("/", top));
        const std::string stored = outer.HasKey() ? AllocateLocalStoredName("inner", true, top) : "inner";
        ASSERT_TRUE(outer.CreateDirectory("/" + stored, "inner"));
        WriteSet(backups + "/" + set + "/" + stored, c.inner, root / "src");

        fs::remove_all(out);
        const size_t before = server.Notes().size();
        const RunResult run = RunJob(Job({"/" + set}));
        ASSERT_TRUE(run.started);
        if (!c.restores) {
            EXPECT_EQ(run.error, 100);
            const auto notes = server.Notes();
            bool asked = false;
            for (size_t i = before; i < notes.size(); ++i) asked |= notes[i].type == 6 && notes[i].json == u"{}";
            EXPECT_TRUE(asked);
            continue;
        }
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(run.status.iFilesErrors, 0);
        auto want = Tree(root / "src");
        for (const auto& [rel, bytes] : Tree(root / "src")) want["inner/" + rel] = bytes;
        want["inner/"] = "";
        EXPECT_EQ(Tree(out + "/" + set), want);
    }
}

TEST_F(RestoreLocal, AUsersFileNamedLikeTheWordIsRestoredAsTheirs) {
    // A plain set keeps the user's own "backup.attr" under that name; none
    // of these is a word a set is written with.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"text", "my notes\n"},
        {"four bytes", "abcd"},
        {"empty", ""},
        {"a word with unknown bits", std::string("\x01\x00\x00\x80", 4)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = root / ("user" + std::to_string(n));
        fs::create_directories(src + "/docs/sub");
        WriteFile(src + "/docs/backup.attr", c.bytes);
        WriteFile(src + "/docs/letter.txt", "dear user\n");
        WriteFile(src + "/docs/sub/backup.attr", c.bytes);
        WriteFile(src + "/docs/sub/deep.bin", Bytes(5000, 3));
        WriteFile(src + "/after.txt", "after\n");
        const std::string set = "U" + std::to_string(n++);
        WriteSet(backups + "/" + set, 0x00, src);
        fs::remove_all(out);
        const RunResult run = RunJob(Job({"/" + set}));
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(run.status.iFilesErrors, 0);
        EXPECT_EQ(Tree(out + "/" + set), Tree(src));
        EXPECT_NE(server.Notes().back().json.find(u"\"iLastError\":0"), std::u16string::npos);
    }
}

TEST_F(RestoreLocal, ANestedSetThatCannotBeReadFailsOnlyItsSubtree) {
    // The inner set is encrypted with a key the job does not have: its
    // names cannot be read. Everything beside it still comes back.
    WriteFile(Src("zz-last.txt"), "after the inner set\n");
    std::string stored;
    ASSERT_NO_FATAL_FAILURE(WriteSetWithUnreadableInner(backups + "/Outer", stored));

    const RunResult run = RunJob(Job({"/Outer"}));
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status.iProgress, 100);
    EXPECT_GE(run.status.iFilesErrors, 1);
    auto want = Tree(root / "src");
    want["inner/"] = "";
    EXPECT_EQ(Tree(out + "/Outer"), want);
    EXPECT_TRUE(logs.HasLog(u"A backup set inside the restore cannot be read; nothing below it is restored: /Outer/" +
                                platform::Utf8ToUtf16Lenient(stored),
                            1));
    // The host hears of the failed file count with Ended.
    const std::u16string ended = server.Notes().back().json;
    EXPECT_EQ(server.Notes().back().type, 4);
    EXPECT_EQ(ended.find(u"\"iFilesErrors\":0"), std::u16string::npos) << UnicodeToANSI(ended);
}

// Idle processing threads wait, without looking every few milliseconds,
// until the feeding has queued a first batch or has ended: a small restore
// is written after its feeding, so it tells its progress before 100 however
// long its feeding takes. The feeding is held where it asks for the key of a
// nested set it cannot read, after it has queued the files of the set before.
TEST_F(RestoreLocal, ASmallRestoreIsWrittenAfterItsFeedingAndTellsItsProgress) {
    WriteSet(backups + "/Plain", 0x00, root / "src");
    std::string stored;
    ASSERT_NO_FATAL_FAILURE(WriteSetWithUnreadableInner(backups + "/Outer", stored));

    auto engine = JobEngine(Job({"/Plain", "/Outer"}));
    ASSERT_NE(engine, nullptr);
    int holds = 0;
    bool allHeld = false;
    int writtenDuringFeeding = -1;
    server.onNote = [&](int type) {
        if (type != 6) return;
        ++holds;
        allHeld = restoretest::AllWorkersHeld(*engine);
        writtenDuringFeeding = 0;
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file()) ++writtenDuringFeeding;
    };
    const RunResult run = RunToEnd(*engine);
    server.onNote = nullptr;
    ASSERT_TRUE(run.started);
    EXPECT_EQ(holds, 1);
    EXPECT_TRUE(allHeld) << "threads looked for work while the feeding was held";
    EXPECT_EQ(writtenDuringFeeding, 0);
    EXPECT_EQ(run.status.iProgress, 100);
    EXPECT_EQ(run.status.iFilesErrors, 1);
    auto want = Tree(root / "src");
    EXPECT_EQ(Tree(out + "/Plain"), want);
    want["inner/"] = "";
    EXPECT_EQ(Tree(out + "/Outer"), want);
    EXPECT_GE(restoretest::ProgressBelow100(server), 1) << "no progress before 100";
}

// The walk looks at stored files ahead on the restore's pool: there too
// with the user's rights, so a stored file the user may not read is left
// out as the walk itself leaves it out, and its name is never read.
TEST_F(RestoreLocal, StoredFilesTheUserMayNotReadAreNotLookedIntoAhead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    testsupport::SessionProcess nobody(65534, 65534);
    ASSERT_GT(nobody.pid(), 0);
    // The set's root and one folder with entries enough to be looked at on
    // the pool, and a small folder, read ahead while the walk is at the root.
    const std::string src = root / "many";
    fs::create_directories(src + "/big");
    fs::create_directories(src + "/small");
    for (int i = 0; i < 70; ++i) {
        WriteFile(src + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
        WriteFile(src + "/big/g" + std::to_string(i) + ".txt", "big " + std::to_string(i) + "\n");
    }
    WriteFile(src + "/small/h.txt", "small\n");
    const std::vector<std::string> secrets = {"root-secret.txt", "big/big-secret.txt", "small/small-secret.txt"};
    for (const std::string& secret : secrets) WriteFile(src + "/" + secret, "not the user's\n");
    WriteSet(backups + "/Set", 0x02, src);
    // Each secret's stored copy is the owner's alone.
    CLocalDrive reader;
    reader.SetRoot(backups + "/Set");
    const auto key = PhraseKey();
    reader.SetKey(key.data());
    int hidden = 0;
    const std::function<void(const std::string&)> hide = [&](const std::string& folder) {
        LocalItemList items;
        ASSERT_TRUE(reader.ListDirectory(folder, items));
        for (const LOCALITEM& item : items) {
            const std::string at = (folder == "/" ? "" : folder) + "/" + item.name;
            if (item.directory) {
                hide(at);
            } else if (item.realname.find("secret") != std::string::npos) {
                ++hidden;
                ASSERT_EQ(::chmod((backups + "/Set" + at).c_str(), 0600), 0);
            }
        }
    };
    hide("/");
    ASSERT_EQ(hidden, 3);
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    fs::create_directories(out);
    ASSERT_EQ(::chmod(out.c_str(), 0777), 0);

    auto engine = JobEngine(Job({"/Set"}));
    ASSERT_NE(engine, nullptr);
    engine->m_dwUserPid = nobody.pid();
    logs.TakeLogs();
    const RunResult run = RunToEnd(*engine);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(run.status.iProgress, 100);
    EXPECT_EQ(run.status.iFilesErrors, 0) << "no file was queued that the user may not read";
    auto want = Tree(src);
    for (const std::string& secret : secrets) want.erase(secret);
    EXPECT_EQ(Tree(out + "/Set"), want);
    int skipped = 0;
    for (const auto& l : logs.TakeLogs()) {
        const std::string text = UnicodeToANSI(l.text);
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        skipped += text.find("Skipped, cannot be opened: /Set/") != std::string::npos;
    }
    EXPECT_EQ(skipped, 3);
}

TEST_F(RestoreLocal, AFailedRestoreEndsWithItsError) {
    WriteSet(backups + "/Set", 0x00, root / "src");
    fs::create_directories(root / "elsewhere");
    fs::create_symlink(backups + "/Set/docs", root / "elsewhere/link");
    const struct {
        const char* name;
        std::string item, target;
        bool inside;
    } cases[] = {
        {"an item that is not there", "/Nope", out, false},
        {"a target inside the set", "/Set", backups + "/Set/docs/restored", true},
        {"the backup folder itself", "/Set", backups, true},
        {"a target reached through a link", "/Set", root / "elsewhere/link/x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RESTOREPROFILE job = Job({c.item});
        job.destinationLocation = c.target;
        const size_t before = server.Notes().size();
        logs.TakeLogs();
        const RunResult run = RunJob(job);
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.error, 100);
        const auto notes = server.Notes();
        ASSERT_GT(notes.size(), before);
        EXPECT_EQ(notes.back().type, 4);
        EXPECT_NE(notes.back().json.find(u"\"iLastError\":100"), std::u16string::npos)
            << UnicodeToANSI(notes.back().json);
        if (c.inside) {
            EXPECT_TRUE(logs.HasLog(platform::Utf8ToUtf16Lenient("The restore target " + c.target +
                                                                 " lies inside the backup it reads (" + backups +
                                                                 "); nothing is restored."),
                                    1));
        }
        EXPECT_FALSE(fs::exists(backups + "/Set/docs/restored"));
        EXPECT_FALSE(fs::exists(backups + "/Set/Set"));
        EXPECT_EQ(Tree(backups + "/Set/docs").size(), Tree(root / "src/docs").size());
    }
}

TEST_F(RestoreLocal, FileItemsIntoATargetThatIsNotThereYetMakeItsFolders) {
    for (const uint32_t word : {0x00u, 0x01u}) {
        SCOPED_TRACE(word);
        fs::remove_all(backups);
        fs::remove_all(out);
        WriteSet(backups + "/Set", word, root / "src");
        const std::string stored = word ? "top.dat.gz" : "top.dat";
        RESTOREPROFILE job = Job({"/Set/" + stored});
        job.destinationLocation = out + "/not/yet";
        const RunResult run = RunJob(job);
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(run.status.iFilesErrors, 0);
        EXPECT_EQ(ReadFile(out + "/not/yet/top.dat"), ReadFile(Src("top.dat")));
    }
}

TEST_F(RestoreLocal, ALinkWhereAFolderGoesIsACountedErrorAndNothingIsWrittenThroughIt) {
    WriteSet(backups + "/Set", 0x00, root / "src");
    const std::string elsewhere = root / "elsewhere";
    const struct {
        const char* link;  // below the target
        int errors;
    } cases[] = {
        // Each file below it is one error: "a.txt", "empty", "sub/b.bin".
        {"Set/docs", 3},
        {"Set/docs/sub", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        fs::remove_all(out);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        const fs::path link = fs::path(out) / c.link;
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(elsewhere, link);
        const RunResult run = RunJob(Job({"/Set"}));
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(run.status.iFilesErrors, c.errors);
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing written through the link";
        EXPECT_TRUE(fs::is_symlink(link));
        // What lies beside it is restored.
        EXPECT_EQ(ReadFile(out + "/Set/top.dat"), ReadFile(Src("top.dat")));
    }
    // The target itself may be reached through a link: it is the user's choice.
    fs::remove_all(out);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, out);
    const RunResult run = RunJob(Job({"/Set"}));
    EXPECT_EQ(run.status.iFilesErrors, 0);
    EXPECT_EQ(Tree(elsewhere + "/Set"), Tree(root / "src"));
}

// What a killed restore left beside a file it was writing (made as the kill
// leaves it: where unnamed files cannot be made, a noted partial file) goes
// when the next restore starts; the user's files stay, whatever their
// names, those that look like partial copies of the set's files included.
TEST_F(RestoreLocal, PartialFilesOfAnUnfinishedRestoreAreRemovedAtTheStart) {
    WriteSet(backups + "/Set", 0x01, root / "src");
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named);
        fs::remove_all(out);
        const std::map<std::string, std::string> users = {
            {"Set/.c9c22e9a.top.dat.incomplete", "the user's"},
            {"Set/docs/sub/.0123abcd.b.bin.incomplete", "the user's too"},
            {"Set/.0123abcd.report.incomplete", "a report"},
            {"Set/.nothex00.top.dat.incomplete", "and another"},
            {"Set/docs/sub/u0.txt", "named in a planted record"},
        };
        for (const auto& [rel, bytes] : users) {
            fs::create_directories(fs::path(out + "/" + rel).parent_path());
            WriteFile(out + "/" + rel, bytes);
        }
        const auto before = Tree(out);
        CLocalDrive drive;
        drive.SetRoot(backups + "/Set");
        drive.SetCompress(true);
        drive.SetTempRecord(std::make_shared<localfs::TempRecord>(CRestoreEngine::TempRecordPath()));
        drive.SetNamedTempFiles(named);
        testsupport::CutOffCopy(drive, [&](CLocalDrive& d) {
            d.GetFile("/docs/sub/b.bin.gz", out + "/Set/docs/sub/b.bin");
        });
        std::vector<std::string> left;
        for (const auto& [rel, bytes] : Tree(out))
            if (!before.count(rel)) left.push_back(rel);
        ASSERT_EQ(left.size(), named ? 1u : 0u);
        {
            // A record entry whose folder, inode and birth time are those of
            // a user's file, but whose name is none the drive makes.
            const std::string folder = out + "/Set/docs/sub";
            struct stat fst {}, st {};
            ASSERT_EQ(::stat(folder.c_str(), &fst), 0);
            ASSERT_EQ(::stat((folder + "/u0.txt").c_str(), &st), 0);
            char real[PATH_MAX];
            ASSERT_TRUE(::realpath(folder.c_str(), real));
            localfs::TempRecord(CRestoreEngine::TempRecordPath())
                .Add({fst.st_dev, fst.st_ino, st.st_ino, localfs::BirthTimeAt(AT_FDCWD, folder + "/u0.txt"), real,
                      "u0.txt"});
        }
        for (const std::string& rel : left) {
            struct stat st {};
            ASSERT_EQ(::stat((out + "/" + rel).c_str(), &st), 0);
            // Changed before the next restore starts, as a killed one's file is.
            ASSERT_TRUE(testsupport::WaitFor([&] { return ::time(nullptr) > st.st_ctim.tv_sec; }));
        }
        {
            struct stat st {};
            ASSERT_EQ(::stat((out + "/Set/docs/sub/u0.txt").c_str(), &st), 0);
            ASSERT_TRUE(testsupport::WaitFor([&] { return ::time(nullptr) > st.st_ctim.tv_sec; }));
        }

        const RunResult run = RunJob(Job({"/Set"}));
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(run.status.iFilesErrors, 0);
        for (const std::string& rel : left) EXPECT_FALSE(fs::exists(out + "/" + rel)) << rel;
        for (const auto& [rel, bytes] : users) EXPECT_EQ(ReadFile(out + "/" + rel), bytes) << rel;
        EXPECT_EQ(ReadFile(out + "/Set/top.dat"), ReadFile(Src("top.dat")));
        EXPECT_EQ(ReadFile(out + "/Set/docs/sub/b.bin"), ReadFile(Src("docs/sub/b.bin")));
        auto want = Tree(root / "src");
        for (const auto& [rel, bytes] : users) want[rel.substr(4)] = bytes;
        EXPECT_EQ(Tree(out + "/Set"), want);
    }
}

TEST_F(RestoreLocal, AFolderPickedInsideASetTakesTheSetsWord) {
    WriteSet(backups + "/Set", 0x03, root / "src");
    CLocalDrive drive;
    drive.SetRoot(backups + "/Set");
    const auto key = PhraseKey();
    drive.SetKey(key.data());
    LocalItemList top;
    ASSERT_TRUE(drive.ListDirectory("/", top));
    std::string docs;
    for (const auto& e : top)
        if (e.realname == "docs") docs = e.name;
    ASSERT_FALSE(docs.empty());

    for (const int32_t word : {0x20, -1}) {
        SCOPED_TRACE(word);
        fs::remove_all(out);
        RESTOREPROFILE job = Job({"/Set/" + docs});
        job.attributes.clear();
        if (word != -1) job.attributes["/Set/" + docs] = word;
        job.passphrases["/Set/" + docs] = WrappedPhrase();
        const RunResult run = RunJob(job);
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(run.status.iFilesErrors, 0);
        auto want = Tree(root / "src/docs");
        EXPECT_EQ(Tree(out + "/docs"), want);
    }
}

TEST_F(RestoreLocal, TheHostRefusingTheStartLeavesNothingRunning) {
    WriteSet(backups + "/Set", 0x01, root / "src");
    server.startAnswer = 0;
    const RunResult run = RunJob(Job({"/Set"}));
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.error, 103);
    EXPECT_EQ(server.Types(), std::vector<int>{1});
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(logs.HasLog(u"User Cancelled current backup!", 3));
}

TEST_F(RestoreLocal, AnEmptyItemListEndsAtOnce) {
    const RunResult run = RunJob(Job({}));
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(run.status.iProgress, 100);
    EXPECT_EQ(run.status.eSpecialAction, 7);
    EXPECT_EQ(server.Types(), (std::vector<int>{1, 4}));
    const std::u16string ended = server.Notes().back().json;
    EXPECT_NE(ended.find(u"\"iProgress\":100"), std::u16string::npos) << UnicodeToANSI(ended);
}

TEST_F(RestoreLocal, AnExcludedPathIsSkippedWithEverythingBelowIt) {
    WriteSet(backups + "/Set", 0x01, root / "src");
    const RunResult run = RunJob(Job({"/Set"}), {"/SET/docs/SUB"});
    EXPECT_EQ(run.error, 0);
    auto want = Tree(root / "src");
    want.erase("docs/sub/");
    want.erase("docs/sub/b.bin");
    EXPECT_EQ(Tree(out + "/Set"), want);
}

TEST_F(RestoreLocal, ADriveFolderComesBackWithoutItsColon) {
    fs::create_directories(root / "drive/C:/Users");
    WriteFile(root / "drive/C:/Users/x.txt", "on C\n");
    WriteSet(backups + "/Set", 0x00, root / "drive");
    const RunResult run = RunJob(Job({"/Set"}));
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(ReadFile(out + "/Set/C/Users/x.txt"), "on C\n");
    EXPECT_FALSE(fs::exists(out + "/Set/C:"));
}

TEST_F(RestoreLocal, NamesHoldingAColonComeBackAsStoredAndNeverShareOneFile) {
    // Stored name -> content; only "D:" at the set's top is a drive.
    const std::map<std::string, std::string> stored = {
        {"1:1 meeting.txt", "notes\n"}, {"a:b.txt", "colon\n"},   {"ab.txt", "plain\n"},
        {"x:y/in.txt", "in x:y\n"},     {"D:/d.txt", "on D\n"},   {"C:/c.txt", "on C:\n"},
        {"C/c.txt", "on C\n"},          {"sub/E:/e.txt", "deep\n"}, {"sub/F:", "a file\n"},
    };
    for (const auto& [name, text] : stored) {
        fs::create_directories(fs::path(root / ("tree/" + name)).parent_path());
        WriteFile(root / ("tree/" + name), text);
    }
    WriteSet(backups + "/Set", 0x00, root / "tree");
    const RunResult run = RunJob(Job({"/Set"}));
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(run.status.iFilesErrors, 0);
    const std::map<std::string, std::string> restored = {
        {"1:1 meeting.txt", "notes\n"}, {"a:b.txt", "colon\n"},   {"ab.txt", "plain\n"},
        {"x:y/in.txt", "in x:y\n"},     {"D/d.txt", "on D\n"},    {"C:/c.txt", "on C:\n"},
        {"C/c.txt", "on C\n"},          {"sub/E:/e.txt", "deep\n"}, {"sub/F:", "a file\n"},
    };
    for (const auto& [name, text] : restored) EXPECT_EQ(ReadFile(out + "/Set/" + name), text) << name;
    EXPECT_FALSE(fs::exists(out + "/Set/D:"));
    EXPECT_FALSE(fs::exists(out + "/Set/11 meeting.txt"));
    EXPECT_FALSE(fs::exists(out + "/Set/xy"));
}

TEST_F(RestoreLocal, AFolderMadeALinkWhileTheRestoreRunsIsNotWrittenThroughAndIsCounted) {
    // Files in many folders; "zz" holds the last ones the restore takes.
    for (int d = 0; d < 8; ++d)
        for (int f = 0; f < 5; ++f)
            WriteFile(Src("d" + std::to_string(d) + "/f" + std::to_string(f)), Bytes(50000, 1 + d * 5 + f));
    for (int f = 0; f < 20; ++f) WriteFile(Src("zz/f" + std::to_string(f)), Bytes(50000, 100 + f));
    WriteSet(backups + "/Set", 0x00, root / "src");
    const std::string elsewhere = root / "elsewhere";
    const std::string moved = root / "moved";
    fs::create_directories(elsewhere);
    // Once the folders are made and files are being restored, the user
    // moves "zz" away and puts a link in its place.
    std::once_flag swap;
    server.onNote = [&](int type) {
        if (type != 3) return;
        std::call_once(swap, [&] {
            std::error_code error;
            fs::rename(out + "/Set/zz", moved, error);
            if (!error) fs::create_directory_symlink(elsewhere, out + "/Set/zz", error);
            EXPECT_FALSE(error) << error.message();
        });
    };
    const RunResult run = RunJob(Job({"/Set"}));
    server.onNote = nullptr;
    EXPECT_EQ(run.error, 0);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing written through the link";
    const auto got = Tree(out + "/Set");
    for (const auto& [rel, bytes] : Tree(root / "src")) {
        if (rel.rfind("zz", 0) == 0) continue;
        const auto found = got.find(rel);
        ASSERT_NE(found, got.end()) << rel;
        EXPECT_EQ(found->second, bytes) << rel;
    }
    // Each file of "zz" was restored before the move (and went with its
    // folder) or is a counted error.
    int before = 0;
    for (const auto& [rel, bytes] : Tree(moved)) {
        ++before;
        EXPECT_EQ(bytes, ReadFile(Src("zz/" + rel))) << rel;
    }
    EXPECT_EQ(before + run.status.iFilesErrors, 20);
}

TEST_F(RestoreLocal, AProgressAnswerOtherThan3FailsOneFileAndTheRestRestore) {
    for (int i = 0; i < 6; ++i) WriteFile(Src("big/f" + std::to_string(i)), Bytes(300000, 10 + i));
    WriteSet(backups + "/Set", 0x00, root / "src");
    server.refuseProgress = 1;
    const RunResult run = RunJob(Job({"/Set"}));
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(run.status.iFilesErrors, 1);
    const auto want = Tree(root / "src");
    const auto got = Tree(out + "/Set");
    int missing = 0;
    for (const auto& [rel, bytes] : want) {
        const auto found = got.find(rel);
        if (found == got.end()) {
            ++missing;
        } else {
            EXPECT_EQ(found->second, bytes) << rel;
        }
    }
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(got.size(), want.size() - 1) << "no partial file is left";
}

TEST_F(RestoreLocal, NamesFromTheBackupNeverLeaveTheDestination) {
    // An encrypted set whose records name places outside the destination.
    WriteSet(backups + "/Set", 0x02, root / "src");
    const auto key = PhraseKey();
    const auto header = [&](const std::string& name) {
        std::vector<uint8_t> bytes(20000);
        int length = static_cast<int>(bytes.size());
        EXPECT_TRUE(WriteEncryptionHeader(name, bytes.data(), &length, key.data()));
        return std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(length));
    };
    int n = 50;
    const std::vector<std::string> names = {"../evil", "/etc/x", "a/b", "..", ".", std::string("a\0b", 3)};
    for (const std::string& bad : names) {
        const std::string folder = backups + "/Set/dir0" + std::to_string(n++);
        fs::create_directories(folder);
        WriteFile(folder + "/index", header(bad));
        WriteFile(folder + "/file001", header("inside"));
        WriteFile(backups + "/Set/file0" + std::to_string(n++), header(bad) + "content");
    }
    // A plain set whose folder "::" is no drive: it comes back as stored.
    fs::create_directories(root / "colons/::");
    WriteFile(root / "colons/::/x.txt", "x");
    WriteFile(root / "colons/ok.txt", "ok");
    WriteSet(backups + "/Colons", 0x00, root / "colons");

    const RunResult run = RunJob(Job({"/Set", "/Colons"}));
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(Tree(out + "/Set"), Tree(root / "src"));
    EXPECT_EQ(Tree(out + "/Colons"),
              (std::map<std::string, std::string>{{"::/", ""}, {"::/x.txt", "x"}, {"ok.txt", "ok"}}));
    // Each refused folder and file, and the file below each refused folder.
    EXPECT_EQ(run.status.iFilesErrors, static_cast<int32_t>(3 * names.size()));
    // Nothing appeared beside the destination or above it.
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(root.path())) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"backups", "colons", "data", "locks", "out", "src"}));
    EXPECT_FALSE(fs::exists(root / "evil"));
    EXPECT_FALSE(fs::exists("/etc/x"));
}

TEST_F(RestoreLocal, FeedingFailuresEndTheRunWith100) {
    WriteSet(backups + "/Enc", 0x02, root / "src");
    WriteFile(root / "file-not-folder", "x");
    const struct {
        const char* name;
        std::string source;
        bool dropPassphrase;
        bool wrongPassphrase;
        bool asksForKey;
    } cases[] = {
        {"source ends in a separator", backups + "/", false, false, false},
        {"source is a file", root / "file-not-folder", false, false, false},
        {"encrypted item without a pass phrase", backups, true, false, true},
        {"encrypted item with a wrong pass phrase", backups, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RESTOREPROFILE job = Job({"/Enc"});
        job.sourceLocation = c.source;
        if (c.dropPassphrase) job.passphrases.clear();
        if (c.wrongPassphrase) job.passphrases["/Enc"] = UnicodeToANSI(WrapPassphrase(u"not the pass phrase"));
        const size_t before = server.Notes().size();
        const RunResult run = RunJob(job);
        ASSERT_TRUE(run.started);
        // A source that is no folder fails the processing threads too
        // (101); whichever records first is handed out.
        if (c.asksForKey) EXPECT_EQ(run.error, 100);
        else EXPECT_TRUE(run.error == 100 || run.error == 101) << run.error;
        const auto notes = server.Notes();
        ASSERT_GT(notes.size(), before);
        EXPECT_EQ(notes.back().type, 4);  // the runner's stop still ends it
        bool asked = false;
        for (size_t i = before; i < notes.size(); ++i) asked |= notes[i].type == 6 && notes[i].json == u"{}";
        EXPECT_EQ(asked, c.asksForKey);
        EXPECT_FALSE(fs::exists(out + "/Enc/top.dat"));
    }
    // Failure lines name the source file as the tree does, never the
    // folder this was built in.
    const std::string self = __FILE__;
    const std::string builtIn = self.substr(0, self.rfind("/tests/"));
    int failureLines = 0;
    for (const auto& l : logs.TakeLogs()) {
        const std::string text = UnicodeToANSI(l.text);
        if (text.find(" failed at line ") == std::string::npos) continue;
        ++failureLines;
        EXPECT_EQ(text.find(builtIn), std::string::npos) << text;
        EXPECT_NE(text.front(), '/') << text;
    }
    EXPECT_GT(failureLines, 0);
}

TEST_F(RestoreLocal, TheTargetDeviceIsKeptWhileTheRestoreRuns) {
    RESTOREPROFILE job = Job({});
    job.destinationVolume.deviceid = "USBSTOR\\DISK&VEN_X\\1";
    ASSERT_TRUE(RESTOREPROFILE::Save("r1", &job));
    CRestoreLocal engine;
    ASSERT_TRUE(engine.Init(RESTOREPROFILE::RestoreProfilePath("r1"), nullptr));
    DEVICEINFO other;
    other.instanceId = "USBSTOR\\DISK&VEN_Y\\2";
    EXPECT_TRUE(engine.OnDeviceQueryRemove(&other));
    DEVICEINFO target;
    target.instanceId = job.destinationVolume.deviceid;
    target.friendlyName = "Stick";
    EXPECT_FALSE(engine.OnDeviceQueryRemove(&target));
    ENGINESTATUS s;
    ASSERT_TRUE(engine.GetStatus(s));
    EXPECT_EQ(s.eSpecialAction, 11);
    EXPECT_EQ(s.strSpecialActionData, "Stick");
    EXPECT_FALSE(engine.OnDeviceArrival(&target));
    EXPECT_FALSE(engine.OnDeviceRemoval(&target));
}

TEST_F(RestoreLocal, EachRecordedErrorIsHandedOutOnce) {
    RESTOREPROFILE job = Job({});
    ASSERT_TRUE(RESTOREPROFILE::Save("r1", &job));
    CRestoreLocal engine;
    ASSERT_TRUE(engine.Init(RESTOREPROFILE::RestoreProfilePath("r1"), nullptr));
    EXPECT_EQ(engine.m_pRestoreProfile->uniqueId, "r1");
    engine.SetRunError(100);
    {
        CCritSecLock lock(engine.m_status.Lock());
        engine.m_status.Fields().strTopLevelItem = "/kept";
        engine.m_status.Fields().iFilesErrors = 2;
    }
    ENGINESTATUS first, second;
    ASSERT_TRUE(engine.GetStatus(first));
    ASSERT_TRUE(engine.GetStatus(second));
    EXPECT_EQ(first.iLastError, 100);
    EXPECT_EQ(second.iLastError, 0);
    EXPECT_EQ(second.iFilesErrors, 2);
    EXPECT_EQ(first.strTopLevelItem, "");  // not copied
    EXPECT_FALSE(engine.Init(root / "data/Restore/missing.json", nullptr));
}

namespace {

// The "iProgress" a notification carries; -1 when it carries none.
int ProgressOf(const std::u16string& json) {
    const std::u16string key = u"\"iProgress\":";
    const size_t at = json.find(key);
    return at == std::u16string::npos ? -1 : std::atoi(UnicodeToANSI(json.substr(at + key.size(), 3)).c_str());
}

}  // namespace

TEST_F(RestoreLocal, ProgressNeverGoesBackAndEndsAt100) {
    // Big files, one for each thread and more: several copy at once.
    for (int i = 0; i < 10; ++i) WriteFile(Src("big/f" + std::to_string(i)), Bytes(3000000, 10 + i));
    WriteSet(backups + "/Set", 0x00, root / "src");
    auto engine = JobEngine(Job({"/Set"}));
    ASSERT_NE(engine, nullptr);
    // The host takes its time with the first Progress: it is held until the
    // restore has gone further and then a little while for another Progress
    // to come in beside it.
    std::mutex lock;
    std::condition_variable changed;
    int progressNotes = 0;
    server.onNote = [&](int type) {
        if (type != 3) return;
        std::unique_lock<std::mutex> g(lock);
        if (progressNotes++ > 0) {
            changed.notify_all();
            return;
        }
        g.unlock();
        ENGINESTATUS at;
        engine->GetStatus(at);
        EXPECT_TRUE(WaitFor([&] {
            ENGINESTATUS now;
            engine->GetStatus(now);
            return now.iProgress > at.iProgress;
        }));
        g.lock();
        changed.wait_for(g, std::chrono::seconds(1), [&] { return progressNotes > 1; });
    };
    const RunResult run = RunToEnd(*engine);
    server.onNote = nullptr;
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(Tree(out + "/Set"), Tree(root / "src"));
    std::vector<int> told;
    for (const auto& n : server.Notes())
        if (n.type == 3 || n.type == 4) told.push_back(ProgressOf(n.json));
    ASSERT_GE(told.size(), 3u);
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end())) << testing::PrintToString(told);
    EXPECT_EQ(told.back(), 100);
    EXPECT_EQ(server.Types().back(), 4);
}

TEST_F(RestoreLocal, AFileGrownSinceItWasListedHoldsProgressAt99UntilTheEnd) {
    WriteSet(backups + "/Plain", 0x00, root / "src");
    std::string stored;
    ASSERT_NO_FATAL_FAILURE(WriteSetWithUnreadableInner(backups + "/Outer", stored));
    auto engine = JobEngine(Job({"/Plain", "/Outer"}));
    ASSERT_NE(engine, nullptr);
    // The feeding is held at the inner set, after it listed "/Plain" and
    // before any file is copied: one of them grows far past its listed size.
    const std::string grown = Bytes(70000, 2) + Bytes(8000000, 3);
    server.onNote = [&](int type) {
        if (type == 6) WriteFile(backups + "/Plain/top.dat", grown);
    };
    const RunResult run = RunToEnd(*engine);
    server.onNote = nullptr;
    ASSERT_TRUE(run.started);
    EXPECT_EQ(ReadFile(out + "/Plain/top.dat"), grown);
    std::vector<int> told;
    for (const auto& n : server.Notes())
        if (n.type == 3) told.push_back(ProgressOf(n.json));
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), 99) << testing::PrintToString(told);
    EXPECT_EQ(ProgressOf(server.Notes().back().json), 100);
    // Said at most once for each file, not once for every block past a size.
    int inconsistent = 0;
    for (const auto& l : logs.TakeLogs())
        inconsistent += UnicodeToANSI(l.text).find("Inconsistent progress detected") != std::string::npos;
    size_t files = 0;
    for (const auto& [rel, bytes] : Tree(root / "src")) files += rel.back() != '/';
    EXPECT_LE(static_cast<size_t>(inconsistent), files);
}

TEST(RestoreThreads, OnePerUsableCoreWithinTwoAndEight) {
    const int32_t n = CRestoreEngine::LocalProcessingThreadCount();
    EXPECT_GE(n, 2);
    EXPECT_LE(n, 8);
}

// The user keeps a copy of another set among their files: below a set's own
// folder that copy is the user's tree, restored as it was stored, whether
// the whole set or the copy alone is picked.
TEST_F(RestoreLocal, ACopyOfASetInsideASetsTreeIsTheUsersFiles) {
    const std::string mine = root / "mine";
    fs::create_directories(mine + "/data/OldBackupCopy/Old");
    WriteFile(mine + "/data/OldBackupCopy/backup.attr", std::string("\x01\0\0\0", 4));
    WriteFile(mine + "/data/OldBackupCopy/Old/o.txt.gz", "not inflated by the restore");
    WriteFile(mine + "/data/OldBackupCopy/Old/readme.txt", "the user's own note\n");
    WriteFile(mine + "/data/top.txt", "top\n");
    WriteSet(backups + "/Plain", 0x00, mine);
    const struct {
        const char* name;
        std::string item, restored, source;
    } cases[] = {
        {"the whole set", "/Plain", "Plain", mine},
        {"the copy picked alone", "/Plain/data/OldBackupCopy", "OldBackupCopy", mine + "/data/OldBackupCopy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        const RunResult run = RunJob(Job({c.item}));
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(run.status.iFilesErrors, 0);
        EXPECT_EQ(Tree(out + "/" + c.restored), Tree(c.source));
    }
}

// A stored file the listing cannot read as one of the set's is left out of
// the restore, and counted and said.
TEST_F(RestoreLocal, AStoredFileThatCannotBeReadIsCounted) {
    WriteSet(backups + "/Zipped", 0x01, root / "src");
    WriteFile(backups + "/Zipped/docs/stray.txt", "no .gz ending\n");
    const RunResult run = RunJob(Job({"/Zipped"}));
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status.iFilesErrors, 1);
    EXPECT_EQ(Tree(out + "/Zipped"), Tree(root / "src"));
    EXPECT_TRUE(logs.HasLog(u"1 stored files in /Zipped/docs cannot be read from the backup; they are not restored", 1));
}

TEST_F(RestoreLocal, ATreeDeeperThanAThreadsStackComesBackWhole) {
    // One chain of folders, each holding a file, made through descriptors:
    // its paths are far longer than any path call takes.
    constexpr int kDepth = 2000;
    const std::string set = backups + "/Deep";
    fs::create_directories(set);
    WriteFile(set + "/backup.attr", std::string("\0\0\0\0", 4));
    {
        localfs::UniqueFd at(::open(set.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int level = 1; level <= kDepth && at; ++level) {
            ASSERT_EQ(::mkdirat(at.Get(), "d", 0755), 0);
            at = localfs::UniqueFd(::openat(at.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(at);
            localfs::UniqueFd file(::openat(at.Get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            const std::string bytes = std::to_string(level);
            ASSERT_EQ(::write(file.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        }
    }
    // The engine's threads get a stack far smaller than the walk would take
    // a level at a time.
    pthread_attr_t small;
    pthread_attr_t saved;
    ASSERT_EQ(::pthread_getattr_default_np(&saved), 0);
    ASSERT_EQ(::pthread_attr_init(&small), 0);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own frames need more room to start the engine at all.
    constexpr size_t kStack = 2 << 20;
#else
    constexpr size_t kStack = 512 << 10;
#endif
    ASSERT_EQ(::pthread_attr_setstacksize(&small, kStack), 0);
    ASSERT_EQ(::pthread_setattr_default_np(&small), 0);
    const RunResult run = RunJob(Job({"/Deep"}));
    ::pthread_setattr_default_np(&saved);
    ::pthread_attr_destroy(&small);
    ::pthread_attr_destroy(&saved);
    restoretest::ExpectACleanEnd(run);
    int restored = 0;
    localfs::UniqueFd at(::open((out + "/Deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (at) {
        char bytes[16] = {};
        localfs::UniqueFd file(::openat(at.Get(), "f", O_RDONLY | O_CLOEXEC));
        if (file && ::read(file.Get(), bytes, sizeof bytes - 1) > 0 && std::to_string(restored + 1) == bytes)
            ++restored;
        at = localfs::UniqueFd(::openat(at.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    EXPECT_EQ(restored, kDepth);
}

TEST_F(RestoreLocal, ATargetRemovedWhileTheRestoreRunsStopsItAndIsNotMadeAgain) {
    // A folder a file: far more runs than workers, most of them still to
    // begin when the target goes.
    for (int d = 0; d < 40; ++d) WriteFile(Src("d" + std::to_string(d) + "/f"), Bytes(50000, 1 + d));
    WriteSet(backups + "/Set", 0x00, root / "src");
    // Once files are being restored, the target goes with all it holds.
    std::once_flag removal;
    server.onNote = [&](int type) {
        if (type != 3) return;
        std::call_once(removal, [&] {
            std::error_code error;
            fs::remove_all(out, error);
            EXPECT_FALSE(error) << error.message();
        });
    };
    const RunResult run = RunJob(Job({"/Set"}));
    server.onNote = nullptr;
    EXPECT_EQ(run.error, 100);
    EXPECT_FALSE(fs::exists(out)) << "the target's path is not looked up and made again";
    std::lock_guard<std::mutex> g(logs.lock);
    bool said = false;
    for (const auto& l : logs.logs) said |= UnicodeToANSI(l.text).find("was removed while the restore ran") != std::string::npos;
    EXPECT_TRUE(said);
}
