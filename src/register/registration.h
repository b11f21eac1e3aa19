// Registering a staff member for an instance: the core half of "Add Instance".
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "register/records.h"

namespace zolt {

// The five entries of "Add Local Instance", with surrounding white space removed.
struct AddEntries {
    std::string name;           // Instance Name: the server
    std::string company_name;   // Company
    std::string staff_name;     // Staff Name
    std::string staff_email;    // Staff Email
    std::string staff_country;  // Country
};

// Every entry holds text; an add needs all five.
bool entries_complete(const AddEntries& entries);

struct AddOutcome {
    VpnUserRecord record;    // as it was put
    bool key_added = false;  // the instance key was new and the list was saved
    // The record is in the register but this machine could not note it down (Connect will add
    // only); why.
    std::string registration_error;
};

// A put that failed after the add saved its key on the local list: the text says both halves
// ("vpn-b||Globex added to this machine's list; the record was not saved: ..."), and the put's
// own failure is nested inside.
struct RecordNotSaved : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Puts server + "||" + company on the list in instance_file unless it is there already (then
// calls list_saved, before anything is sent), and puts a new record with a fresh id, ip and the
// current time into the table (calling putting just before), then notes the record's id in the
// registrations beside instance_file. Failures are thrown; a key saved before a failed put stays
// saved, and the put's failure then comes as RecordNotSaved.
AddOutcome add_registration(const AddEntries& entries, const std::string& ip, RecordTable& table,
                            const std::filesystem::path& instance_file,
                            const std::function<void()>& list_saved,
                            const std::function<void()>& putting = nullptr);

}  // namespace zolt
