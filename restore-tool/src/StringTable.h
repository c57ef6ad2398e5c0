// The restore tool's texts, ids 200 to 261 (there is no 208), in every
// language the tool is shown in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace restoretool {

// Language slots, numbered as the tool's resources always were. Eight of them
// carry the English texts.
enum eLanguage : uint16_t {
    eLangDefault = 1024,
    eLangArabic = 1025,
    eLangChineseTaiwan = 1028,
    eLangDanish = 1030,
    eLangGerman = 1031,
    eLangFrench = 1036,
    eLangItalian = 1040,
    eLangDutch = 1043,
    eLangNorwegian = 1044,
    eLangBrazilian = 1046,
    eLangSwedish = 1053,
    eLangVietnamese = 1066,
    eLangChinesePrc = 2052,
    eLangPortuguese = 2070,
    eLangSpanish = 3082,
};

constexpr int kFirstStringId = 200;
constexpr int kLastStringId = 261;
constexpr int kMissingStringId = 208;

// Every language slot, in resource order.
extern const eLanguage kLanguageSlots[15];

// The text of an id in a language; an id the table does not hold gives ""
// and a log line.
std::string LoadText(eLanguage language, int id);

// The language LoadText(id) uses; English until it is set.
void SetCurrentLanguage(eLanguage language);
eLanguage CurrentLanguage();
std::string LoadText(int id);

// The language for a locale name such as "de_AT.UTF-8", "pt_BR" or "C".
eLanguage LanguageForLocale(std::string_view locale);
// The locale name that decides the language: the first non-empty of LANGUAGE
// (its first entry), LC_ALL, LC_MESSAGES and LANG.
std::string LocaleFromEnvironment(const std::function<const char*(const char*)>& getenvFn);

}  // namespace restoretool
