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

// The record's addresses as they are compared: trimmed, IPv6 in lower case (records.cpp); both
// readers of a record call it.
void tidy_addresses(VpnUserRecord& r);

}  // namespace zolt
