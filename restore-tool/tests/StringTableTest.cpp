#include <map>
#include <string>

#include <gtest/gtest.h>

#include "StringTable.h"

namespace restoretool {
namespace {

TEST(StringTable, EveryLanguageHoldsEveryIdAndNo208) {
    for (eLanguage language : kLanguageSlots) {
        SCOPED_TRACE(static_cast<int>(language));
        for (int id = kFirstStringId; id <= kLastStringId; ++id) {
            if (id == kMissingStringId) {
                EXPECT_EQ(LoadText(language, id), "");
            } else {
                EXPECT_FALSE(LoadText(language, id).empty()) << id;
            }
        }
    }
}

TEST(StringTable, UnknownIdsGiveAnEmptyText) {
    for (int id : {0, 199, 208, kLastStringId + 1, -1, 100000}) {
        EXPECT_EQ(LoadText(eLangGerman, id), "") << id;
    }
}

TEST(StringTable, EnglishTextsStandAsTheToolAlwaysShowedThem) {
    const std::map<int, std::string> english = {
        {200, "Go"},
        {201, "Backup"},
        {202, "Quillmere Backup Restore Tool"},
        {203, "Account / Source path"},
        {204, "Found backups"},
        {205, "Backup Type"},
        {206, "Passphrase"},
        {207, "Restore to"},
        {209, "Failed to initialize Ferrowick"},
        {210, "Source is missing"},
        {211, "Start the restore"},
        {212, "Authentication failed. Please reauthorize by selecting from the 'Backup Type' dropdown."},
        {213, "Enter pass-phrase if backup was encrypted"},
        {214, "Source path"},
        {215, "Restoring files ..."},
        {216, "Encryption pass-phrase for the encrypted backup didn't work."},
        {217, "Not a valid path "},
        {218, "Backups that were identified"},
        {219, "Encryption Pass Phrase"},
        {220, "UserName"},
        {221, "Where backup will be restored. Click to change."},
        {222, "Profile creation failed"},
        {223, "Quillmere Backup on Dropbox"},
        {224, "Quillmere Local Backup"},
        {225, "Backup completed"},
        {226, "Once authorization is complete you will see your account here. Or the source for local backups."},
        {227, "Select restore destination folder"},
        {228, "Once authorization is complete you will see your account here"},
        {229, "Enter pass-phrase for encrypted backup"},
        {230, "Waiting for source ..."},
        {231, "Account"},
        {232, "Where backup was created. Triggers authorization in your browser."},
        {233, "Unidentified error"},
        {234, "Select input folder"},
        {235, "Quillmere Backup on GDrive"},
        {236, "Profile create and run failed"},
        {237, "Failed to create intermediate key"},
        {238, "Searching for backups..."},
        {239, "Quillmere Backup on OneDrive"},
        {240, "The source path"},
        {241, "Waiting for authorization ..."},
        {242, "No backups found !"},
        {243, "Start here"},
        {244, "Destination is missing"},
        {245, "Restore completed"},
    };
    ASSERT_EQ(english.size(), 45u);
    const eLanguage englishSlots[] = {eLangDefault, eLangArabic,     eLangChineseTaiwan, eLangDanish,
                                      eLangSwedish, eLangVietnamese, eLangChinesePrc,    eLangPortuguese};
    for (eLanguage language : englishSlots) {
        for (const auto& [id, text] : english) {
            EXPECT_EQ(LoadText(language, id), text) << static_cast<int>(language) << " " << id;
        }
    }
}

TEST(StringTable, TranslationsAreTheirOwnAndKeepTheNames) {
    const eLanguage translated[] = {eLangGerman,    eLangFrench,    eLangItalian, eLangDutch,
                                    eLangNorwegian, eLangBrazilian, eLangSpanish};
    for (eLanguage language : translated) {
        SCOPED_TRACE(static_cast<int>(language));
        EXPECT_NE(LoadText(language, 212), LoadText(eLangDefault, 212));
        EXPECT_NE(LoadText(language, 245), LoadText(eLangDefault, 245));
        EXPECT_NE(LoadText(language, 209).find("Ferrowick"), std::string::npos);
        EXPECT_NE(LoadText(language, 223).find("Dropbox"), std::string::npos);
        EXPECT_NE(LoadText(language, 239).find("OneDrive"), std::string::npos);
        EXPECT_NE(LoadText(language, 235).find("GDrive"), std::string::npos);
        EXPECT_NE(LoadText(language, 202).find("Quillmere"), std::string::npos);
        EXPECT_EQ(LoadText(language, 217).back(), ' ');
        // The texts that name a count or a file keep the place for it.
        EXPECT_NE(LoadText(language, 246).find("%1"), std::string::npos);
        EXPECT_NE(LoadText(language, 251).find("%1"), std::string::npos);
    }
    for (eLanguage language : {eLangGerman, eLangItalian, eLangDutch, eLangNorwegian}) {
        EXPECT_NE(LoadText(language, 254), LoadText(eLangDefault, 254)) << static_cast<int>(language);
    }
}

TEST(StringTable, CurrentLanguageDecidesTheLookUp) {
    SetCurrentLanguage(eLangFrench);
    EXPECT_EQ(LoadText(245), "Restauration terminée");
    SetCurrentLanguage(eLangDefault);
    EXPECT_EQ(LoadText(245), "Restore completed");
}

TEST(Language, LocaleNamesPickTheirTables) {
    const struct {
        const char* locale;
        eLanguage language;
    } cases[] = {
        {"de_AT.UTF-8", eLangGerman}, {"de", eLangGerman},          {"fr_CA.UTF-8", eLangFrench},
        {"it_IT", eLangItalian},      {"nl_BE@euro", eLangDutch},   {"es_MX.UTF-8", eLangSpanish},
        {"nb_NO.UTF-8", eLangNorwegian}, {"nn_NO", eLangNorwegian}, {"no", eLangNorwegian},
        {"pt_BR.UTF-8", eLangBrazilian}, {"pt_PT.UTF-8", eLangDefault}, {"pt", eLangDefault},
        {"zh_TW.UTF-8", eLangDefault}, {"en_GB.UTF-8", eLangDefault}, {"C", eLangDefault},
        {"POSIX", eLangDefault},       {"C.UTF-8", eLangDefault},   {"", eLangDefault},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanguageForLocale(c.locale), c.language) << c.locale;
    }
}

TEST(Language, TheFirstNonEmptyVariableDecides) {
    const struct {
        std::map<std::string, std::string> env;
        std::string locale;
    } cases[] = {
        {{{"LANG", "de_DE.UTF-8"}}, "de_DE.UTF-8"},
        {{{"LANGUAGE", "fr:en"}, {"LANG", "de_DE.UTF-8"}}, "fr"},
        {{{"LANGUAGE", ""}, {"LC_ALL", "it_IT"}, {"LANG", "de_DE"}}, "it_IT"},
        {{{"LC_MESSAGES", "nl_NL"}, {"LANG", "de_DE"}}, "nl_NL"},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "pt_BR"}}, "pt_BR"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        const auto lookup = [&](const char* name) -> const char* {
            const auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(LocaleFromEnvironment(lookup), c.locale);
    }
}

}  // namespace
}  // namespace restoretool
