#include "engines/core/ChangeItem.h"

#include "platform/Format.h"

std::string ChangeTypeName(int32_t type) {
    static const char* const names[] = {"eFCTUnknown", "eFCTNew",     "eFCTChanged",
                                        "eFCTDeleted", "eFCTRenamed", "eFCTNeedsReindex"};
    if (type >= 0 && type < static_cast<int32_t>(sizeof names / sizeof names[0])) return names[type];
    return platform::StrFormat("%i", type);
}
