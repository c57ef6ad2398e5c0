#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/core/LockedProgressMap.h"
#include "engines/core/PathStatusList.h"
#include "engines/core/PendingPathList.h"

using Texts = std::vector<std::string>;

TEST(PathStatusList, AddsAndReplacesByExactPath) {
    struct Step {
        const char* path;
        int32_t status;
        bool keep;
        bool result;
        Texts after;
    } steps[] = {
        {"/a/b", 2, true, true, {"/a/b;2"}},
        {"/a/b", 2, true, true, {"/a/b;2"}},                 // the same pair kept once
        {"/a/b", 3, true, true, {"/a/b;2", "/a/b;3"}},       // keep: another status is added
        {"/x/a/b", 2, false, true, {"/a/b;2", "/a/b;3", "/x/a/b;2"}},
        {"/a/b", 1, false, true, {"/x/a/b;2", "/a/b;1"}},    // only its own pairs go
        {"/a/b;2", 5, false, true, {"/x/a/b;2", "/a/b;1", "/a/b;2;5"}},
        {"", 1, false, false, {"/x/a/b;2", "/a/b;1", "/a/b;2;5"}},
        {"/A/B", 1, false, true, {"/x/a/b;2", "/a/b;1", "/a/b;2;5", "/A/B;1"}},
        {"/a/b", 1, true, true, {"/x/a/b;2", "/a/b;1", "/a/b;2;5", "/A/B;1"}},  // the pair left by a replace
        {"/x/a/b", 3, true, true, {"/x/a/b;2", "/a/b;1", "/a/b;2;5", "/A/B;1", "/x/a/b;3"}},
        {"/x/a/b", 0, false, true, {"/a/b;1", "/a/b;2;5", "/A/B;1", "/x/a/b;0"}},  // both its pairs go
    };
    CPathStatusList list([] { return uint64_t{0}; });
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.path << ";" << s.status << " keep " << s.keep);
        EXPECT_EQ(list.Add(s.path, s.status, s.keep), s.result);
        EXPECT_EQ(list.Entries(), s.after);
    }
}

TEST(PathStatusList, ExpiresOnlyWhenQuietAndNotClearedLately) {
    uint64_t now = 100000;
    CPathStatusList list([&] { return now; });
    ASSERT_TRUE(list.Add("/a", 1, false));
    now += 1999;
    list.Expire();
    EXPECT_EQ(list.Entries(), Texts{"/a;1"}) << "an add less than 2 s ago";
    now += 1;
    list.Expire();
    EXPECT_TRUE(list.Entries().empty());
    ASSERT_TRUE(list.Add("/b", 1, false));
    now += 5000;
    list.Expire();
    EXPECT_EQ(list.Entries(), Texts{"/b;1"}) << "cleared less than 10 s ago";
    now += 5001;
    list.Expire();
    EXPECT_TRUE(list.Entries().empty());
    // A pair listed before the clear is listed anew.
    ASSERT_TRUE(list.Add("/b", 1, true));
    EXPECT_EQ(list.Entries(), Texts{"/b;1"});
}

TEST(PendingPathList, KeepsOrderComparesExactlyAndSignals) {
    CPendingPathList list;
    EXPECT_FALSE(list.Event().IsSet());
    std::string path;
    EXPECT_FALSE(list.PopFront(path));
    list.Append("/media/usb/Photos");
    EXPECT_TRUE(list.Event().IsSet());
    list.Append("/home/a");
    EXPECT_TRUE(list.Contains("/home/a"));
    EXPECT_FALSE(list.Contains("/Home/a"));
    EXPECT_FALSE(list.Contains("/home/a/"));
    ASSERT_TRUE(list.PopFront(path));
    EXPECT_EQ(path, "/media/usb/Photos");
    EXPECT_TRUE(list.Event().IsSet()) << "the list never resets its event";
}

TEST(PendingPathList, RemovingAVolumeKeepsTheOtherPathsInOrder) {
    const std::vector<MOUNTENTRY> mounts = ParseMountTable(
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 22 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
        "31 30 8:18 / /media/usb/inner rw - vfat /dev/sdb2 rw\n");
    CPendingPathList list;
    for (const char* p : {"/media/usb/a", "/home/x", "/media/usb/inner/b", "/media/usb", "/media/usbx/c", "relative",
                          "/media/usb/d"})
        list.Append(p);
    list.RemoveVolume("/media/usb", mounts);
    EXPECT_EQ(list.Paths(), (Texts{"/home/x", "/media/usb/inner/b", "/media/usbx/c", "relative"}));
    list.RemoveVolume("", mounts);
    EXPECT_EQ(list.Paths().size(), 4u);
}

TEST(LockedProgressMap, SumsTheBytesOfEveryThread) {
    for (bool locked : {false, true}) {
        CLockedProgressMap map(locked);
        EXPECT_EQ(map.GetTotal(), 0);
        map.Set(1, 5000000000LL);
        map.Set(2, 7);
        map.Set(1, 3000000000LL);
        EXPECT_EQ(map.GetTotal(), 3000000007LL);
    }
}
