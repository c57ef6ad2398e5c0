// The destination and key exports through the loaded library, as a host
// calls them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/MachineKey.h"
#include "library/BoundaryExports.h"
#include "platform/Text.h"
#include "support/CapturedCallbacks.h"
#include "support/TempDir.h"

using boundarytest::Api;
using boundarytest::Lib;
using boundarytest::N;
using boundarytest::W;
using testsupport::CapturedCallbacks;
using testsupport::TempDir;

namespace {

// Calls the listing, pass phrase and encryption exports of the loaded library and compares their
// result codes and texts with fixed answers. The listing tests build backup sets by hand: a folder
// counts as a set through a four-byte backup.attr file, whose number the listing returns beside
// the folder's name. The fixture gives each test fresh folders and a newly initialized library.
// Texts returned by the library are freed through FreeResultString.
void WriteWord(const std::string& folder, uint32_t word) {
    std::filesystem::create_directories(folder);
    // Lowest byte first, whatever the machine's own order: 0x0B is stored as 0B 00 00 00 and comes
    // back from the listing as 11.
    const char bytes[4] = {static_cast<char>(word), static_cast<char>(word >> 8), static_cast<char>(word >> 16),
                           static_cast<char>(word >> 24)};
    // The length is given because the word contains zero bytes, at which a plain C string would
    // end.
    testsupport::WriteFile(folder + "/backup.attr", std::string(bytes, 4));
}

class BoundaryDestinations : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment is prepared before Initialize, so the library uses the test's folder and
        // its empty utmp file from the start.
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        testsupport::WriteFile(root / "utmp", "");
        setenv("QUILLMERE_UTMP", (root / "utmp").c_str(), 1);
        Lib().Uninitialize();
        ASSERT_EQ(Lib().Initialize(u"{}", &CapturedCallbacks::OnLog, &CapturedCallbacks::OnBackup,
                                   &CapturedCallbacks::OnRestore, &cap),
                  0);
        std::filesystem::create_directories(backups);
    }
    void TearDown() override {
        Lib().Uninitialize();
        unsetenv("QUILLMERE_UTMP");
        unsetenv("QUILLMERE_FOLDER_ROOT");
    }

    int ListBackups(const std::string& path, std::string& out, bool& isNull) {
        // Begins non-null, so a null afterwards was written by the export. The flag keeps null
        // apart from an empty text, which look the same once converted.
        char16_t* text = reinterpret_cast<char16_t*>(1);
        const std::u16string wide = W(path);
        const int result = Api().ListBackups(3, wide.c_str(), nullptr, nullptr, &text);
        isNull = text == nullptr;
        out = N(text);
        Lib().FreeResultString(text);
        return result;
    }

    TempDir root;
    CapturedCallbacks cap;
    // Built from root, so it has to stay declared after it.
    const std::string backups = root / "backups";
};

TEST_F(BoundaryDestinations, ListsTheLocalSetsByName) {
    WriteWord(backups + "/Work", 0x05);
    WriteWord(backups + "/Photos", 0x0B);
    WriteWord(backups + "/Фото", 0x01);
    // NotASet has no backup.attr directly inside it, so it must not be listed, and neither may the
    // set nested below it.
    std::filesystem::create_directories(backups + "/NotASet/inner");
    WriteWord(backups + "/NotASet/inner", 0x01);  // a set inside a folder is not looked for
    testsupport::WriteFile(backups + "/loose.txt", "x");

    std::string text;
    bool isNull = true;
    ASSERT_EQ(ListBackups(backups, text, isNull), 0);
    // The sets come in the order of their names, not in the order they were made: Work was written
    // before Photos.
    EXPECT_EQ(text, "{\"AvailableBackups\":[{\"Photos\":11},{\"Work\":5},{\"Фото\":1}]}");
}

TEST_F(BoundaryDestinations, ListingAnswers) {
    // A folder without backup.attr. The first case therefore succeeds with 0 but has no set to
    // report, and answers with a null text.
    std::filesystem::create_directories(backups + "/plain");
    struct Case {
        std::string path;
        int result;
    } cases[] = {
        {backups, 0},          // no set: no text
        {"/", 7},              // one character
        {backups + "/", 7},    // trailing separator
        {root / "missing", 7},
        {"", 7},
    };
    for (const auto& c : cases) {
        std::string text;
        bool isNull = false;
        EXPECT_EQ(ListBackups(c.path, text, isNull), c.result) << c.path;
        EXPECT_TRUE(isNull) << c.path;
    }
    char16_t* text = nullptr;
    EXPECT_EQ(Api().ListBackups(4, nullptr, u"a", u"b", &text), 31);
    EXPECT_EQ(text, nullptr);
}

TEST_F(BoundaryDestinations, ListsTheContentBelowASet) {
    WriteWord(backups + "/Set1", 0x01);
    std::filesystem::create_directories(backups + "/Set1/Docs");
    // Five bytes are stored, and the listing reports this stored size; the real name is the stored
    // one without its .gz ending.
    testsupport::WriteFile(backups + "/Set1/Docs/a.txt.gz", "12345");
    std::filesystem::create_directories(backups + "/Set1/Docs/sub");

    char16_t* text = nullptr;
    ASSERT_EQ(Api().ListContent(3, W(backups).c_str(), u"Set1", u"/Docs", nullptr, nullptr, &text), 0);
    EXPECT_EQ(N(text),
              "[{\"name\":\"a.txt.gz\",\"realname\":\"a.txt\",\"filesize\":5,\"directory\":false},"
              "{\"name\":\"sub\",\"realname\":\"sub\",\"filesize\":0,\"directory\":true}]");
    Lib().FreeResultString(text);

    text = nullptr;
    // A null path lists the top of the set. Its backup.attr lies there too but must not appear
    // among the content.
    ASSERT_EQ(Api().ListContent(3, W(backups).c_str(), u"Set1", nullptr, nullptr, nullptr, &text), 0);
    EXPECT_EQ(N(text), "[{\"name\":\"Docs\",\"realname\":\"Docs\",\"filesize\":0,\"directory\":true}]");
    Lib().FreeResultString(text);

    text = nullptr;
    EXPECT_EQ(Api().ListContent(3, W(backups).c_str(), u"Nope", nullptr, nullptr, nullptr, &text), 7);
    // Cuts the file to three bytes. A set whose word is incomplete answers 16, unlike an unknown
    // set, which answers 7.
    testsupport::WriteFile(backups + "/Set1/backup.attr", "abc");
    EXPECT_EQ(Api().ListContent(3, W(backups).c_str(), u"Set1", nullptr, nullptr, nullptr, &text), 16);
    EXPECT_EQ(text, nullptr);
}

TEST_F(BoundaryDestinations, WrappedPassPhrasesAreHexOfFixedLength) {
    struct Case {
        const char16_t* passphrase;
        int result;
        size_t length;
    } cases[] = {
        {nullptr, 7, 0}, {u"", 7, 0}, {u"abcd", 7, 0}, {u"abcde", 0, 128}, {u"a much longer pass phrase", 0, 128},
    };
    for (const auto& c : cases) {
        char16_t* wrapped = reinterpret_cast<char16_t*>(1);
        EXPECT_EQ(Api().WrapPassphrase(c.passphrase, &wrapped), c.result);
        const std::string text = N(wrapped);
        EXPECT_EQ(text.size(), c.length);
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
        if (c.result != 0) {
            EXPECT_EQ(wrapped, nullptr);
        }
        Lib().FreeResultString(wrapped);
    }
    // The pass phrase must not turn up in any log line the calls produced.
    for (const auto& log : cap.TakeLogs()) EXPECT_EQ(log.text.find(u"abcde"), std::u16string::npos);
}

TEST_F(BoundaryDestinations, EncryptedTextsHaveTheirLengthAndReadBack) {
    struct Case {
        const char16_t* text;
        size_t length;
    } cases[] = {
        {nullptr, 128},
        {u"", 128},
        {u"123456789012345", 128},   // 30 bytes
        {u"1234567890123456", 192},  // 32 bytes: a whole block of padding
        {u"someone@example.com", 192},
    };
    for (const auto& c : cases) {
        char16_t* out = nullptr;
        ASSERT_EQ(Api().Encrypt(c.text, &out), 0);
        EXPECT_EQ(N(out).size(), c.length);
        Lib().FreeResultString(out);
    }
    char16_t* first = nullptr;
    char16_t* second = nullptr;
    ASSERT_EQ(Api().Encrypt(u"refresh-token", &first), 0);
    ASSERT_EQ(Api().Encrypt(u"refresh-token", &second), 0);
    // Encrypting the same text twice must give different results, so equal secrets cannot be
    // recognised by comparing them. Both must still decrypt to the same text.
    EXPECT_NE(N(first), N(second));
    for (const char16_t* text : {first, second}) {
        std::u16string clear;
        ASSERT_TRUE(DecryptWithMachineKey(std::u16string_view(text), clear));
        EXPECT_EQ(clear, u"refresh-token");
    }
    // Freed only after the loop, because the views passed to the decryption point into these
    // buffers.
    Lib().FreeResultString(first);
    Lib().FreeResultString(second);
}

}  // namespace
