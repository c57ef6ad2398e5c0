/*
 * Checks which item CBackupQueue hands out next, when an add has to wait for room, and what wakes
 * a waiting worker. An item is added, taken, which marks it in progress but keeps it listed and
 * counted, and then either removed or released for another take. Tests of the waiting replace
 * clock and sleep through QueueTiming, so a sleep can consume items or close the queue without
 * real time passing. One long test runs the queue beside a plain list and compares the two at each
 * step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <string>
#include <vector>

#include "engines/core/BackupQueue.h"

namespace {

// The defaults describe an upload of size 0 found by a scan; fromChange matters because it alters
// where removals are queued.
BACKUPITEM Item(const std::string& path, int32_t action = eActionUploadFile, bool fromChange = false,
                int64_t size = 0) {
    BACKUPITEM item;
    item.localPath = path;
    item.action = action;
    item.fromChange = fromChange;
    item.size = size;
    return item;
}

BACKUPITEM Upload(const std::string& path, int64_t size) { return Item(path, eActionUploadFile, false, size); }

// Takes every item in the order the queue hands them out, each removed
// once taken so that the next can come.
std::vector<std::string> Drain(CBackupQueue& queue) {
    std::vector<std::string> order;
    BACKUPITEM* item = nullptr;
    // The loop ends when nothing can be taken, which is not the same as empty: an item in progress
    // elsewhere would stay listed.
    while (queue.GetNextItem(item)) {
        order.push_back(item->localPath);
        EXPECT_TRUE(queue.RemoveItem(item));
    }
    return order;
}

// The table holds two mounts whose names share a beginning, /media/usb and /media/usb2, to show
// that volumes are not told apart by a bare text prefix.
std::vector<MOUNTENTRY> Mounts() {
    return ParseMountTable(
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 22 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
        "31 22 8:33 / /media/usb2 rw - vfat /dev/sdc1 rw\n");
}

// A timing whose every sleep stands for a consumer finishing one item of
// the queue self will point to while the producer sleeps; counts the sleeps.
QueueTiming ConsumingTiming(CBackupQueue*& self, int& sleeps) {
    // The queue is built from this timing before its own address is known, so the pointer is
    // captured by reference and must be set before the first add that sleeps.
    return QueueTiming{[] { return uint64_t{0}; }, [&self, &sleeps](uint32_t ms) {
                           EXPECT_EQ(ms, 100u);
                           ++sleeps;
                           BACKUPITEM* item = nullptr;
                           ASSERT_TRUE(self->GetNextItem(item));
                           ASSERT_TRUE(self->RemoveItem(item));
                       }};
}

}  // namespace

TEST(BackupQueue, BackPressureHoldsTheAddUntilTheLowMark) {
    CBackupQueue* self = nullptr;
    int sleeps = 0;
    CBackupQueue queue(ConsumingTiming(self, sleeps));
    self = &queue;
    // An add waits only when it finds more than 3000 items. The last of these 3001 finds exactly
    // 3000 and goes straight in.
    for (int i = 0; i < 3001; ++i) ASSERT_TRUE(queue.AddItem(Item("/a/" + std::to_string(i))));
    EXPECT_EQ(sleeps, 0) << "up to 3000 queued an add does not wait";
    ASSERT_TRUE(queue.AddItem(Item("/a/last")));
    // It waited until 1000 remained, then went in.
    EXPECT_EQ(sleeps, 2001);
    EXPECT_EQ(queue.Count(), 1001);
    // With 1001 queued this is above the low mark but far below the high one, and a new wait
    // starts only at the high mark.
    ASSERT_TRUE(queue.AddItem(Item("/a/after")));
    EXPECT_EQ(sleeps, 2001);
}

TEST(BackupQueue, ClosingFreesAWaitingAddWithFalse) {
    CBackupQueue* self = nullptr;
    // The first sleep closes the queue, as another thread might while a producer waits.
    QueueTiming timing{[] { return uint64_t{0}; }, [&](uint32_t) { self->Close(); }};
    CBackupQueue queue(timing);
    self = &queue;
    for (int i = 0; i < 3001; ++i) ASSERT_TRUE(queue.AddItem(Item("/a/" + std::to_string(i))));
    EXPECT_FALSE(queue.AddItem(Item("/a/late")));
    // The refused item was not added, and closing did not drop those already listed; they are just
    // no longer handed out.
    EXPECT_EQ(queue.Count(), 3001);
    BACKUPITEM* item = nullptr;
    EXPECT_FALSE(queue.GetNextItem(item));
    EXPECT_EQ(item, nullptr);
}

TEST(BackupQueue, AnItemAddedWithoutWaitingSkipsTheBackPressure) {
    int sleeps = 0;
    CBackupQueue queue(QueueTiming{[] { return uint64_t{0}; }, [&](uint32_t) { ++sleeps; }});
    for (int i = 0; i < 3001; ++i) ASSERT_TRUE(queue.AddItem(Item("/a/" + std::to_string(i))));
    // The second argument turns the wait off. Nothing consumes items here, so an add that waited
    // would not return.
    ASSERT_TRUE(queue.AddItem(Item("/a/change", eActionUploadFile, true), false));
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(queue.Count(), 3002);
}

// A scan's removal is put at the front, so the later "/rmdir" comes out before "/rmfile". A
// removal from a change is appended like an upload, which keeps it behind what was queued earlier
// but ahead of "/up3".
TEST(BackupQueue, ScanRemovalsGoFirstAndChangeRemovalsLast) {
    CBackupQueue queue;
    ASSERT_TRUE(queue.AddItem(Item("/up1")));
    ASSERT_TRUE(queue.AddItem(Item("/up2", eActionCreateDirectory)));
    ASSERT_TRUE(queue.AddItem(Item("/rmfile", eActionRemoveFile)));
    ASSERT_TRUE(queue.AddItem(Item("/rmdir", eActionRemoveDirectory)));
    ASSERT_TRUE(queue.AddItem(Item("/change-rm", eActionRemoveFile, true)));
    ASSERT_TRUE(queue.AddItem(Item("/up3")));
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"/rmdir", "/rmfile", "/up1", "/up2", "/change-rm", "/up3"}));
}

// The check is passed over while another item is listed, even one already in progress, so it
// becomes takeable only after that item is removed.
TEST(BackupQueue, TheVersioningCheckRunsOnlyWhenItIsAlone) {
    CBackupQueue queue;
    ASSERT_TRUE(queue.AddItem(Item("/versions", eActionCheckVersioningFolder)));
    ASSERT_TRUE(queue.AddItem(Item("/file")));
    BACKUPITEM* first = nullptr;
    ASSERT_TRUE(queue.GetNextItem(first));
    EXPECT_EQ(first->localPath, "/file");
    BACKUPITEM* none = nullptr;
    EXPECT_FALSE(queue.GetNextItem(none)) << "the upload is in progress and the check is not alone";
    ASSERT_TRUE(queue.RemoveItem(first));
    BACKUPITEM* check = nullptr;
    ASSERT_TRUE(queue.GetNextItem(check));
    EXPECT_EQ(check->localPath, "/versions");
    EXPECT_TRUE(check->inProgress);
}

TEST(BackupQueue, ItemsInProgressStayListedAndAreNotHandedOutTwice) {
    CBackupQueue queue;
    ASSERT_TRUE(queue.AddItem(Item("/a")));
    ASSERT_TRUE(queue.AddItem(Item("/b")));
    BACKUPITEM *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_TRUE(queue.GetNextItem(a));
    ASSERT_TRUE(queue.GetNextItem(b));
    EXPECT_NE(a, b);
    EXPECT_FALSE(queue.GetNextItem(c));
    EXPECT_EQ(queue.Count(), 2);
    EXPECT_TRUE(queue.FrontInProgress());
    EXPECT_TRUE(queue.RemoveItem(a));
    // The second removal returns false and changes nothing, as the count of 1 below confirms.
    EXPECT_FALSE(queue.RemoveItem(a)) << "an item no longer listed";
    EXPECT_EQ(queue.Count(), 1);
}

// Of the six paths, "/media/usb" and "/media/usb/c" are dropped, while "/media/usb/a" lies on the
// same volume but is in progress and stays. "/media/usbx" belongs to the root mount, so it stays
// as well.
TEST(BackupQueue, RemovingAVolumeKeepsItemsInProgressAndTheOrderOfTheRest) {
    CBackupQueue queue;
    for (const char* path : {"/media/usb/a", "/home/x", "/media/usb2/b", "/media/usb", "/media/usb/c", "/media/usbx"})
        ASSERT_TRUE(queue.AddItem(Item(path)));
    BACKUPITEM* busy = nullptr;
    ASSERT_TRUE(queue.GetNextItem(busy));  // "/media/usb/a"
    EXPECT_EQ(queue.RemoveItemsOfVolume("/media/usb", Mounts()), 2);
    EXPECT_EQ(queue.Count(), 4);
    ASSERT_TRUE(queue.RemoveItem(busy));
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"/home/x", "/media/usb2/b", "/media/usbx"}));
}

TEST(BackupQueue, AWaitingWorkerWakesOnEveryChangeThatCanGiveItWork) {
    // Each change, made while a worker waits with the generation it saw,
    // ends the wait; a missed wake would wait out the limit and fail the test.
    struct Case {
        const char* name;
        std::function<void(CBackupQueue&, BACKUPITEM*)> change;
    };
    const Case cases[] = {
        {"add", [](CBackupQueue& q, BACKUPITEM*) { q.AddItem(Item("/b")); }},
        {"remove", [](CBackupQueue& q, BACKUPITEM* taken) { q.RemoveItem(taken); }},
        {"release", [](CBackupQueue& q, BACKUPITEM* taken) { q.Release(taken); }},
        {"close", [](CBackupQueue& q, BACKUPITEM*) { q.Close(); }},
        {"wake", [](CBackupQueue& q, BACKUPITEM*) { q.Wake(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBackupQueue queue;
        ASSERT_TRUE(queue.AddItem(Item("/a")));
        BACKUPITEM* taken = nullptr;
        ASSERT_TRUE(queue.GetNextItem(taken));
        // The generation is read before the attempt to take. A change that falls between the two
        // then makes the wait return at once instead of being missed.
        const uint64_t seen = queue.Generation();
        BACKUPITEM* none = nullptr;
        EXPECT_FALSE(queue.GetNextItem(none)) << "the only item is in progress";
        // Declared after the queue, so the future is destroyed first; its destructor waits for the
        // thread, which uses the queue by reference.
        auto waiter = std::async(std::launch::async, [&] { queue.WaitForChange(seen, std::chrono::seconds(120)); });
        c.change(queue, taken);
        // Half the waiter's own limit of 120 seconds, so a wait that merely ran out is not
        // mistaken for a wake.
        EXPECT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_NE(queue.Generation(), seen);
    }
    // The removal that leaves the versioning check alone makes it takeable.
    {
        CBackupQueue queue;
        ASSERT_TRUE(queue.AddItem(Item("/a")));
        ASSERT_TRUE(queue.AddItem(Item("/versions", eActionCheckVersioningFolder)));
        BACKUPITEM* taken = nullptr;
        ASSERT_TRUE(queue.GetNextItem(taken));
        const uint64_t seen = queue.Generation();
        auto waiter = std::async(std::launch::async, [&] { queue.WaitForChange(seen, std::chrono::seconds(120)); });
        // Taking away "/a" leaves the check as the only listed item, so a removal can create work
        // and has to wake the waiters.
        ASSERT_TRUE(queue.RemoveItem(taken));
        EXPECT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        BACKUPITEM* check = nullptr;
        ASSERT_TRUE(queue.GetNextItem(check));
        EXPECT_EQ(check->localPath, "/versions");
    }
    // A change made before the wait began is not waited for.
    CBackupQueue queue;
    // The add moves the generation past this value before the wait starts, so the wait has nothing
    // left to wait for.
    const uint64_t seen = queue.Generation();
    ASSERT_TRUE(queue.AddItem(Item("/c")));
    auto late = std::async(std::launch::async, [&] { queue.WaitForChange(seen, std::chrono::seconds(120)); });
    EXPECT_EQ(late.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// Only uploads from a scan are sorted by size. Removals still go first, equal sizes keep their
// list order ("/s500" before "/s500b"), and the change of size 9999 is not moved ahead despite
// being the largest.
TEST(BackupQueue, LargestFirstHandsOutTheLargestUploadOfTheScan) {
    CBackupQueue queue;
    ASSERT_TRUE(queue.AddItem(Upload("/s10", 10)));
    queue.SetLargestFirst(true);  // items already waiting are ordered too
    for (const BACKUPITEM& item :
         {Upload("/s500", 500), Upload("/s0", 0), Item("/rm", eActionRemoveFile), Upload("/s500b", 500),
          Item("/change", eActionUploadFile, true, 9999), Upload("/s80", 80),
          Item("/versions", eActionCheckVersioningFolder)})
        ASSERT_TRUE(queue.AddItem(item));
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"/rm", "/s500", "/s500b", "/s80", "/s10", "/s0", "/change",
                                                      "/versions"}));

    // An item given back is handed out again in its turn; one taken another
    // way, or dropped with its volume, is not handed out again.
    for (const BACKUPITEM& item : {Upload("/media/usb/big", 900), Upload("/home/mid", 300),
                                   Upload("/media/usb/small", 5), Upload("/home/low", 1)})
        ASSERT_TRUE(queue.AddItem(item));
    BACKUPITEM* taken = nullptr;
    ASSERT_TRUE(queue.GetNextItem(taken));
    EXPECT_EQ(taken->localPath, "/media/usb/big");
    // Once released the item is waiting again, which is why the volume's removal below can drop it
    // along with "/media/usb/small".
    ASSERT_TRUE(queue.Release(taken));
    BACKUPITEM* other = nullptr;
    // Takes the item of size 300 out of turn, past larger ones; the size order must not offer it
    // again afterwards.
    ASSERT_TRUE(queue.TakeNextItem([](const BACKUPITEM& item, bool, int32_t) { return item.size == 300; }, other));
    EXPECT_EQ(queue.RemoveItemsOfVolume("/media/usb", Mounts()), 2);
    ASSERT_TRUE(queue.RemoveItem(other));
    EXPECT_EQ(Drain(queue), std::vector<std::string>{"/home/low"});

    // Turned off, the list's order holds again.
    queue.SetLargestFirst(false);
    for (const BACKUPITEM& item : {Upload("/a", 1), Upload("/b", 2)}) ASSERT_TRUE(queue.AddItem(item));
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"/a", "/b"}));
}

TEST(BackupQueue, HandsOutInListOrderThroughAnyMixOfTakesRemovalsAndReleases) {
    // The queue against a plain list walked from its start every time:
    // workers' runs in progress at the front, removals added to the front,
    // items given back behind waiting ones, the list emptied and filled again.
    struct Model {
        std::string path;
        int32_t action;
        bool inProgress = false;
    };
    // Cuts the path at its second slash: "/d1/f7" gives "/d1".
    const auto folder = [](const std::string& path) { return path.substr(0, path.find('/', 1)); };
    // Compares a candidate with the first item of the run: same action and same folder.
    const auto sameRun = [&](const BACKUPITEM& first, const BACKUPITEM& next) {
        return first.action == next.action && folder(first.localPath) == folder(next.localPath);
    };
    CBackupQueue queue;
    std::vector<Model> model;
    // Items in progress by path. Paths are unique because the counter in their names only goes up.
    std::map<std::string, BACKUPITEM*> taken;
    uint32_t seed = 12345;
    // A generator with a fixed seed, so a failure comes back at the same step on each run. The
    // unsigned arithmetic wraps by definition.
    const auto random = [&](uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % below;
    };
    int made = 0;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        // Of ten values, 0 to 3 add an item, 4 to 6 take a run, 7 and 8 remove a taken item and 9
        // gives one back.
        const uint32_t what = random(10);
        if (what < 4) {
            const int32_t action = random(8) == 0 ? eActionRemoveFile : eActionUploadFile;
            const std::string path = "/d" + std::to_string(random(3)) + "/f" + std::to_string(made++);
            ASSERT_TRUE(queue.AddItem(Item(path, action)));
            // The items count as coming from a scan, so the model also puts removals at the front.
            if (action == eActionRemoveFile) model.insert(model.begin(), Model{path, action});
            else model.push_back(Model{path, action});
        } else if (what < 7) {
            std::vector<std::string> want;
            const Model* first = nullptr;
            for (const Model& m : model) {
                // Items in progress are stepped over and do not end a run; the first waiting item
                // that does not match it does.
                if (m.inProgress) continue;
                if (first && (m.action != first->action || folder(m.path) != folder(first->path))) break;
                if (!first) first = &m;
                want.push_back(m.path);
                if (want.size() == 4) break;
            }
            std::vector<BACKUPITEM*> run;
            // An empty run is reported as false, which is expected exactly when the model has
            // nothing waiting.
            ASSERT_EQ(queue.TakeRun(run, 4, sameRun), !want.empty());
            std::vector<std::string> got;
            for (BACKUPITEM* item : run) {
                got.push_back(item->localPath);
                taken[item->localPath] = item;
            }
            ASSERT_EQ(got, want);
            for (Model& m : model)
                if (std::find(want.begin(), want.end(), m.path) != want.end()) m.inProgress = true;
        } else if (!taken.empty()) {
            auto it = taken.begin();
            std::advance(it, random(static_cast<uint32_t>(taken.size())));
            const auto at =
                std::find_if(model.begin(), model.end(), [&](const Model& m) { return m.path == it->first; });
            ASSERT_NE(at, model.end());
            if (what == 9) {
                ASSERT_TRUE(queue.Release(it->second));
                at->inProgress = false;
            } else {
                ASSERT_TRUE(queue.RemoveItem(it->second));
                // A removed item leaves the model altogether, whereas a released one above keeps
                // its old position and only loses its mark.
                model.erase(at);
            }
            taken.erase(it);
        }
        ASSERT_EQ(queue.Count(), static_cast<int32_t>(model.size()));
    }
    // What is left goes out in the model's order.
    for (auto& [path, item] : taken) ASSERT_TRUE(queue.RemoveItem(item));
    // With the taken items removed, only the waiting ones are left to compare.
    std::vector<std::string> rest;
    for (const Model& m : model)
        if (!m.inProgress) rest.push_back(m.path);
    EXPECT_EQ(Drain(queue), rest);
}

TEST(BackupQueue, ABatchGoesInAsItsItemsWouldOneByOneAfterOneWaitForRoom) {
    {
        CBackupQueue queue;
        ASSERT_TRUE(queue.AddItem(Item("/a")));
        // Added one by one, "/r1" and then "/r2" go to the front and the rest to the back, so the
        // result is "/r2", "/r1", "/a", "/b", "/c", "/change-rm".
        ASSERT_TRUE(queue.AddItems({Item("/b"), Item("/r1", eActionRemoveFile), Item("/c"),
                                    Item("/r2", eActionRemoveDirectory), Item("/change-rm", eActionRemoveFile, true)}));
        // An empty batch succeeds and leaves the queue as it was.
        EXPECT_TRUE(queue.AddItems({}));
        EXPECT_EQ(queue.Count(), 6);
        EXPECT_EQ(Drain(queue), (std::vector<std::string>{"/r2", "/r1", "/a", "/b", "/c", "/change-rm"}));
    }
    // Over the high mark the whole batch waits for the low mark, then goes in.
    CBackupQueue* self = nullptr;
    int sleeps = 0;
    CBackupQueue queue(ConsumingTiming(self, sleeps));
    self = &queue;
    for (int i = 0; i < 3001; ++i) ASSERT_TRUE(queue.AddItem(Item("/a/" + std::to_string(i))));
    std::vector<BACKUPITEM> batch;
    for (int i = 0; i < 5; ++i) batch.push_back(Item("/batch/" + std::to_string(i)));
    ASSERT_TRUE(queue.AddItems(batch));
    // One wait covers the whole batch: 2001 sleeps bring 3001 down to 1000, and then all 5 go in
    // for a count of 1005.
    EXPECT_EQ(sleeps, 2001);
    EXPECT_EQ(queue.Count(), 1005);
    queue.Close();
    EXPECT_FALSE(queue.AddItems(batch)) << "a closed queue takes no batch";
    // A refused batch is refused as a whole; none of its items was added.
    EXPECT_EQ(queue.Count(), 1005);
}
