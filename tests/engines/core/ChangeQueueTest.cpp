#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/core/ChangeQueue.h"

namespace {

CHANGEITEM Change(const std::string& path, int32_t type) {
    CHANGEITEM c;
    c.path = path;
    c.changeType = type;
    return c;
}

struct Clock {
    uint64_t now = 1000000;
    QueueTiming Timing() {
        return {[this] { return now; }, [](uint32_t) {}};
    }
};

}  // namespace

TEST(ChangeQueue, MergesSuccessiveChangesOfAPath) {
    struct Case {
        const char* name;
        std::vector<int32_t> types;    // of one path, in order
        std::vector<int32_t> handed;   // the types handed out by successive calls
        int32_t countAfter;            // listed changes after the calls
    } cases[] = {
        {"new then changed", {eFCTNew, eFCTChanged}, {eFCTChanged}, 1},
        {"new then deleted", {eFCTNew, eFCTDeleted}, {eFCTDeleted, eFCTNew}, 2},
        {"changed then changed", {eFCTChanged, eFCTChanged, eFCTChanged}, {eFCTChanged}, 1},
        {"changed then new", {eFCTChanged, eFCTNew}, {eFCTNew}, 1},
        {"changed then renamed", {eFCTChanged, eFCTRenamed}, {eFCTChanged, eFCTRenamed}, 2},
        {"changed then deleted", {eFCTChanged, eFCTDeleted}, {eFCTDeleted, eFCTChanged}, 2},
        {"deleted stops", {eFCTDeleted, eFCTNew}, {eFCTDeleted, eFCTNew}, 2},
        {"renamed stops", {eFCTRenamed, eFCTChanged}, {eFCTRenamed, eFCTChanged}, 2},
        {"unknown moves on", {eFCTUnknown, eFCTChanged}, {eFCTChanged, eFCTUnknown}, 2},
        {"reindex moves on", {eFCTNeedsReindex, eFCTNew, eFCTChanged}, {eFCTChanged, eFCTNeedsReindex}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CChangeQueue queue;
        std::vector<CHANGEITEM> changes;
        for (int32_t t : c.types) changes.push_back(Change("/src/f", t));
        ASSERT_TRUE(queue.AddChanges(changes));
        std::vector<int32_t> handed;
        CHANGEITEM* change = nullptr;
        while (queue.GetNextChange(change)) {
            EXPECT_TRUE(change->taken);
            handed.push_back(change->changeType);
        }
        EXPECT_EQ(handed, c.handed);
        EXPECT_EQ(queue.Count(), c.countAfter);
    }
}

// A batch merged before it is handed over gives the same changes, in the
// same order, as the queue would hand out of it unmerged.
TEST(ChangeQueue, ABatchMergedAheadHandsOutWhatTheQueueWould) {
    const std::vector<std::vector<int32_t>> batches = {
        {eFCTNew, eFCTChanged},
        {eFCTNew, eFCTDeleted},
        {eFCTChanged, eFCTChanged, eFCTChanged},
        {eFCTChanged, eFCTRenamed, eFCTChanged},
        {eFCTNew, eFCTDeleted, eFCTChanged, eFCTChanged},
        {eFCTDeleted, eFCTNew, eFCTChanged},
        {eFCTNeedsReindex, eFCTNew, eFCTChanged},
    };
    const auto handOut = [](const std::vector<CHANGEITEM>& changes) {
        CChangeQueue queue;
        EXPECT_TRUE(queue.AddChanges(changes));
        std::vector<std::pair<std::string, int32_t>> handed;
        CHANGEITEM* change = nullptr;
        while (queue.GetNextChange(change)) handed.emplace_back(change->path, change->changeType);
        return handed;
    };
    for (const auto& types : batches) {
        // Another path's changes between them keep their place.
        std::vector<CHANGEITEM> changes;
        for (int32_t t : types) {
            changes.push_back(Change("/src/f", t));
            changes.push_back(Change("/src/other", eFCTChanged));
        }
        std::vector<CHANGEITEM> merged = changes;
        CChangeQueue::Coalesce(merged);
        EXPECT_LE(merged.size(), changes.size());
        EXPECT_EQ(handOut(merged), handOut(changes)) << testing::PrintToString(types);
    }
    std::vector<CHANGEITEM> burst;
    for (int i = 0; i < 3; ++i)
        for (int f = 0; f < 100; ++f) burst.push_back(Change("/src/f" + std::to_string(f), eFCTChanged));
    CChangeQueue::Coalesce(burst);
    EXPECT_EQ(burst.size(), 100u);
}

TEST(ChangeQueue, AMergedChangeIsDroppedByTheNextCall) {
    CChangeQueue queue;
    ASSERT_TRUE(queue.AddChanges({Change("/a", eFCTNew), Change("/a", eFCTChanged), Change("/b", eFCTNew)}));
    CHANGEITEM* first = nullptr;
    ASSERT_TRUE(queue.GetNextChange(first));
    EXPECT_EQ(first->path, "/a");
    EXPECT_EQ(first->changeType, eFCTChanged);
    EXPECT_EQ(queue.Count(), 3) << "the merged New stays until the next call";
    CHANGEITEM* second = nullptr;
    ASSERT_TRUE(queue.GetNextChange(second));
    EXPECT_EQ(second->path, "/b");
    EXPECT_EQ(queue.Count(), 2);
    EXPECT_TRUE(queue.Remove(first));
    EXPECT_FALSE(queue.Remove(first));
    EXPECT_EQ(queue.Count(), 1);
}

TEST(ChangeQueue, PathsCompareExactly) {
    CChangeQueue queue;
    ASSERT_TRUE(queue.AddChanges({Change("/a/File", eFCTNew), Change("/a/file", eFCTChanged)}));
    CHANGEITEM* change = nullptr;
    ASSERT_TRUE(queue.GetNextChange(change));
    EXPECT_EQ(change->path, "/a/File");
    EXPECT_EQ(change->changeType, eFCTNew);
}

TEST(ChangeQueue, AChangeThatIsNotDueLetsTheNextPathGo) {
    Clock clock;
    CChangeQueue queue(clock.Timing());
    CHANGEITEM later = Change("/a", eFCTChanged);
    later.notBefore = true;
    later.notBeforeTick = clock.now + 500;
    ASSERT_TRUE(queue.AddChanges({later, Change("/b", eFCTNew)}));
    CHANGEITEM* change = nullptr;
    ASSERT_TRUE(queue.GetNextChange(change));
    EXPECT_EQ(change->path, "/b");
    EXPECT_FALSE(queue.GetNextChange(change));
    clock.now += 499;
    EXPECT_FALSE(queue.GetNextChange(change)) << "not before its tick";
    clock.now += 1;
    ASSERT_TRUE(queue.GetNextChange(change));
    EXPECT_EQ(change->path, "/a");
}

TEST(ChangeQueue, RetryDelaysFollowTheErrorAndTheCount) {
    // Each row: the failure's error, the small-file flag, the delay it gets,
    // and whether the try counts.
    struct Case {
        int32_t error;
        bool small;
        int32_t retriesBefore;
        uint64_t delay;
        bool counted;
    } cases[] = {
        {32, true, 0, 1000, false},     {32, false, 7, 1000, false},   {-1, true, 0, 60000, false},
        {-1, false, 3, 60000, false},   {5, true, 0, 60000, true},     {5, false, 0, 300000, true},
        {5, true, 1, 300000, true},     {5, false, 1, 900000, true},   {5, true, 2, 900000, true},
        {5, false, 4, 3600000, true},   {5, true, 5, 300000, true},    {5, false, 9, 900000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "error " << c.error << " small " << c.small << " retries "
                                        << c.retriesBefore);
        Clock clock;
        CChangeQueue queue(clock.Timing());
        CHANGEITEM seed = Change("/f", eFCTChanged);
        seed.smallFile = c.small;
        seed.retryCount = c.retriesBefore;
        ASSERT_TRUE(queue.AddChanges({seed}));
        CHANGEITEM* change = nullptr;
        ASSERT_TRUE(queue.GetNextChange(change));
        change->lastError = c.error;
        ASSERT_TRUE(queue.ScheduleRetry(change));
        EXPECT_FALSE(change->taken);
        EXPECT_TRUE(change->notBefore);
        EXPECT_EQ(change->notBeforeTick, clock.now + c.delay);
        EXPECT_EQ(change->retryCount, c.retriesBefore + (c.counted ? 1 : 0));
        EXPECT_EQ(change->lastError, c.counted ? 0 : c.error);
    }
}

TEST(ChangeQueue, ALargeFileBacksOffUntilItsRetriesRunOut) {
    // First try fails: 5 minutes, then 15, then an hour three times, then every 15 minutes.
    const uint64_t expected[] = {300000, 900000, 3600000, 3600000, 3600000, 900000, 900000};
    Clock clock;
    CChangeQueue queue(clock.Timing());
    CHANGEITEM seed = Change("/big", eFCTChanged);
    seed.smallFile = false;
    ASSERT_TRUE(queue.AddChanges({seed}));
    for (uint64_t delay : expected) {
        CHANGEITEM* change = nullptr;
        ASSERT_TRUE(queue.GetNextChange(change));
        change->lastError = 5;
        ASSERT_TRUE(queue.ScheduleRetry(change));
        clock.now += delay - 1;
        EXPECT_FALSE(queue.GetNextChange(change));
        clock.now += 1;
    }
}

TEST(ChangeQueue, RetryNeedsAListedChangeWithAnError) {
    CChangeQueue queue;
    ASSERT_TRUE(queue.AddChanges({Change("/f", eFCTNew)}));
    CHANGEITEM* change = nullptr;
    ASSERT_TRUE(queue.GetNextChange(change));
    EXPECT_FALSE(queue.ScheduleRetry(change)) << "no last error";
    EXPECT_TRUE(change->taken);
    CHANGEITEM stranger = Change("/f", eFCTNew);
    stranger.lastError = 5;
    EXPECT_FALSE(queue.ScheduleRetry(&stranger));
}

TEST(ChangeQueue, BackPressureWaitsForTheLowMark) {
    CChangeQueue* self = nullptr;
    int sleeps = 0;
    CChangeQueue queue(QueueTiming{[] { return uint64_t{0}; }, [&](uint32_t ms) {
                                       EXPECT_EQ(ms, 100u);
                                       ++sleeps;
                                       for (int i = 0; i < 1001; ++i) {
                                           CHANGEITEM* c = nullptr;
                                           ASSERT_TRUE(self->GetNextChange(c));
                                           ASSERT_TRUE(self->Remove(c));
                                       }
                                   }});
    self = &queue;
    std::vector<CHANGEITEM> batch;
    for (int i = 0; i < 3001; ++i) batch.push_back(Change("/p" + std::to_string(i), eFCTNew));
    ASSERT_TRUE(queue.AddChanges(batch));
    EXPECT_EQ(sleeps, 0);
    ASSERT_TRUE(queue.AddChanges({Change("/q", eFCTNew)}));
    EXPECT_EQ(sleeps, 2);  // 3001 -> 2000 -> 999
    EXPECT_EQ(queue.Count(), 1000);
}

TEST(ChangeQueue, ClosingEndsAWaitingAddWithFalse) {
    CChangeQueue* self = nullptr;
    CChangeQueue queue(QueueTiming{[] { return uint64_t{0}; }, [&](uint32_t) { self->Close(); }});
    self = &queue;
    std::vector<CHANGEITEM> batch(3001, Change("/p", eFCTChanged));
    ASSERT_TRUE(queue.AddChanges(batch));
    EXPECT_FALSE(queue.AddChanges({Change("/s", eFCTNew)}));
    EXPECT_EQ(queue.Count(), 3001);
}
