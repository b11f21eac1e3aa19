// The record's plain text attributes and their fields, shared by the item form (records.cpp) and
// the Scan page scanner (scan_page.cpp); the others are optional or numbers.
#pragma once

#include <string>

#include "register/records.h"

namespace zolt {

struct TextAttribute {
    const char* name;
    std::string VpnUserRecord::*field;
};
inline const TextAttribute TEXT_ATTRIBUTES[] = {
    {"id", &VpnUserRecord::id},
    {"server", &VpnUserRecord::server},
    {"company", &VpnUserRecord::company},
    {"userName", &VpnUserRecord::userName},
    {"userEmail", &VpnUserRecord::userEmail},
    {"ip", &VpnUserRecord::ip},
    {"country", &VpnUserRecord::country},
};

}  // namespace zolt
