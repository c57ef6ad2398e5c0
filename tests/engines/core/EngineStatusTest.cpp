/*
 * Checks how a progress record becomes UTF-16 JSON, and which updates the shared status record
 * accepts. The JSON tests compare the complete text, so adding, renaming or reordering a member
 * breaks them. The record tests apply updates in a chosen order and read the outcome from a copy,
 * because what an update does depends on what came before: a cancellation stays, progress doesn't
 * fall, and empty data keeps the old data.
 */
#include <gtest/gtest.h>

#include <string>

#include "engines/core/EngineStatus.h"

namespace {

// Four texts and thirteen numbers, in the order in which they must be written.
constexpr char16_t kEmptyRecord[] =
    u"{\"strItemName\":\"\",\"strFileName\":\"\",\"strTopLevelItem\":\"\",\"strSpecialActionData\":\"\","
    u"\"eSpecialAction\":0,\"eProcessingStatus\":0,\"i64CurrentFileSize\":0,\"i64CurrentFilePosition\":0,"
    u"\"i64TotalProgress\":0,\"i64TotalSize\":0,\"i64FilesRemaining\":0,\"i64FilesInspected\":0,"
    u"\"i64FilesBackedUp\":0,\"iFilesAutoSkip\":0,\"iFilesErrors\":0,\"iLastError\":0,\"iProgress\":0}";

}  // namespace

TEST(ProgressJson, AFreshRecordIsSeventeenEmptyMembers) {
    ENGINESTATUS status;
    std::u16string json;
    EXPECT_EQ(SerializeProgressStatus(&status, json), 0);
    EXPECT_EQ(json, kEmptyRecord);
}

TEST(ProgressJson, TextsAreEscapedAndKeepTheirCharacters) {
    ENGINESTATUS s;
    // The bytes C3 AB are one character in UTF-8 and must come out as the single unit 00EB. Quotes
    // and backslashes get a backslash in front.
    s.strItemName = "/home/zo\xC3\xAB/\"quoted\" \\ name";
    s.strFileName = "/logs/00001.log";
    s.strTopLevelItem = "/home/zo\xC3\xAB";
    // The second character lies above FFFF, so it takes two UTF-16 units.
    s.strSpecialActionData = "\xE2\x82\xAC\xF0\x9F\x98\x80";
    s.eSpecialAction = 7;
    s.eProcessingStatus = 1224;
    // More than 32 bits can hold, so a narrowing on the way would show.
    s.i64CurrentFileSize = 5000000000LL;
    s.i64CurrentFilePosition = -1;
    s.i64TotalProgress = 3;
    s.i64TotalSize = 4;
    s.i64FilesRemaining = 5;
    s.i64FilesInspected = 6;
    s.i64FilesBackedUp = 7;
    s.iFilesAutoSkip = 8;
    s.iFilesErrors = 9;
    s.iLastError = 103;
    s.iProgress = 100;
    std::u16string json;
    ASSERT_EQ(SerializeProgressStatus(&s, json), 0);
    EXPECT_EQ(json,
              u"{\"strItemName\":\"/home/zo\u00EB/\\\"quoted\\\" \\\\ name\",\"strFileName\":\"/logs/00001.log\","
              u"\"strTopLevelItem\":\"/home/zo\u00EB\",\"strSpecialActionData\":\"\u20AC\U0001F600\","
              u"\"eSpecialAction\":7,\"eProcessingStatus\":1224,\"i64CurrentFileSize\":5000000000,"
              u"\"i64CurrentFilePosition\":-1,\"i64TotalProgress\":3,\"i64TotalSize\":4,\"i64FilesRemaining\":5,"
              u"\"i64FilesInspected\":6,\"i64FilesBackedUp\":7,\"iFilesAutoSkip\":8,\"iFilesErrors\":9,"
              u"\"iLastError\":103,\"iProgress\":100}");
}

TEST(ProgressJson, TextThatIsNotUtf8IsWrittenEmpty) {
    ENGINESTATUS s;
    // The byte FF can't occur in UTF-8. Just that text is left empty; the call still succeeds and
    // the other members are written.
    s.strItemName = "bad \xFF byte";
    std::u16string json;
    ASSERT_EQ(SerializeProgressStatus(&s, json), 0);
    EXPECT_EQ(json, kEmptyRecord);
    EXPECT_EQ(SerializeProgressStatus(nullptr, json), 36);
}

TEST(StatusRecord, ACancellationIsNeverOverwritten) {
    CStatusRecord record;
    EXPECT_TRUE(record.SetLastError(101));
    // Here 103 is the cancellation: it may replace an earlier error, but neither another error nor
    // 0 may replace it.
    EXPECT_TRUE(record.SetLastError(103));
    EXPECT_FALSE(record.SetLastError(101));
    EXPECT_FALSE(record.SetLastError(0));
    EXPECT_EQ(record.LastError(), 103);
    EXPECT_EQ(record.Copy().iLastError, 103);
}

TEST(StatusRecord, ProgressRisesStaysBelowOneHundredAndIsDoneOnce) {
    CStatusRecord record;
    record.RaiseProgress(40);
    record.RaiseProgress(20);
    EXPECT_EQ(record.Copy().iProgress, 40);
    // Raising stops at 99, which leaves 100 to MarkDone. A lower value is ignored, so 20 after 40
    // changes nothing.
    record.RaiseProgress(100);
    EXPECT_EQ(record.Copy().iProgress, 99);
    record.Publish(12, "/media/new");
    // The first call sets 100 and the action 7 and returns true. The second returns false, so a
    // caller can tell who finished the run, and the later raise to 99 can't bring the value back
    // down.
    EXPECT_TRUE(record.MarkDone());
    EXPECT_FALSE(record.MarkDone());
    record.RaiseProgress(99);
    const ENGINESTATUS s = record.Copy();
    EXPECT_EQ(s.iProgress, 100);
    EXPECT_EQ(s.eSpecialAction, 7);
    EXPECT_EQ(s.strSpecialActionData, "/media/new") << "marking done keeps the data";
}

TEST(StatusRecord, PublishingKeepsTheDataWhenNoneIsGiven) {
    CStatusRecord record;
    record.Publish(11, "USB disk");
    // Empty data means that none is given: the action changes to 10 while the text of the earlier
    // call stays.
    record.Publish(10, "");
    const ENGINESTATUS s = record.Copy();
    EXPECT_EQ(s.eSpecialAction, 10);
    EXPECT_EQ(s.strSpecialActionData, "USB disk");
}
