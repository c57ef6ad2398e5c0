/*
 * Parses a small mount table once, checks the decoded entries, then looks up a list of paths in it
 * to show how a path is matched to its mount.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/MountTable.h"

TEST(MountTable, APathBelongsToTheLongestWholeComponentMount) {
    const std::vector<MOUNTENTRY> mounts = ParseMountTable(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
        "31 22 8:33 / /media/my\\040disk rw - vfat /dev/sdc1 rw\n"
        "garbage line\n"
        "40 30 0:45 / /media/usb/inner rw - tmpfs tmpfs rw\n"
        "41 30 8:49 / /media/usb/inner rw - ext4 /dev/sdd1 rw\n");
    // Six lines give five entries: the garbage line is dropped without ending the parse, so the
    // indexes below count valid lines.
    ASSERT_EQ(mounts.size(), 5u);
    EXPECT_EQ(mounts[2].mountPoint, "/media/my disk");
    EXPECT_EQ(mounts[1].major, 8u);
    EXPECT_EQ(mounts[1].minor, 17u);
    EXPECT_EQ(mounts[1].source, "/dev/sdb1");
    // /media/usbx/a begins with the characters of /media/usb, but usbx is another component, so it
    // falls back to the root mount.
    struct Case {
        const char* path;
        const char* mount;
    } cases[] = {
        {"/media/usb", "/media/usb"},
        {"/media/usb/a/b", "/media/usb"},
        {"/media/usbx/a", "/"},
        {"/media/my disk/f", "/media/my disk"},
        {"/media/usb/inner/x", "/media/usb/inner"},
        {"/home", "/"},
        {"relative/path", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(MountOfPath(mounts, c.path), c.mount);
    }
    // Of two equal mount points the later is on top.
    const MOUNTENTRY* top = FindMountOfPath(mounts, "/media/usb/inner/x");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->source, "/dev/sdd1");
    EXPECT_EQ(MountOfPath({}, "/home"), "");
}
