/*
 * Adds a staff member in three steps: the instance key goes on the local list, the record into the
 * shared table, and the record's id into this machine's registrations. The order decides what a
 * failure leaves behind: a failed put keeps the saved key, and a failed note keeps the record.
 */
#include "register/registration.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "aws/cancel.h"
#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "platform/clock.h"

namespace zolt {

bool entries_complete(const AddEntries& e) {
    return !e.name.empty() && !e.company_name.empty() && !e.staff_name.empty() &&
           !e.staff_email.empty() && !e.staff_country.empty();
}

AddOutcome add_registration(const AddEntries& entries, const std::string& ip, RecordTable& table,
                            const std::filesystem::path& instance_file,
                            const std::function<void()>& list_saved,
                            const std::function<void()>& putting) {
    // The shared table must never hold a record with an empty text.
    if (!entries_complete(entries)) throw std::invalid_argument("an entry of the add is empty");
    aws::begin_write();  // the local list, then the record
    AddOutcome outcome;
    const std::string local_key = entries.name + "||" + entries.company_name;
    auto data = load_instances(instance_file);
    // A key already listed is neither saved again nor reported, so a second person for
    // "vpn-b||Globex" goes straight to the record.
    if (std::find(data.begin(), data.end(), local_key) == data.end()) {
        data.push_back(local_key);
        save_instances(instance_file, data);
        outcome.key_added = true;
        if (list_saved) list_saved();
    }

    VpnUserRecord& record = outcome.record;
    record.id = new_record_id();
    record.server = entries.name;
    record.company = entries.company_name;
    record.userName = entries.staff_name;
    record.userEmail = entries.staff_email;
    record.ip = ip;
    record.country = entries.staff_country;
    record.createdAt = unix_seconds_now();
    if (putting) putting();
    try {
        table.put_record(record);
    } catch (const std::exception& e) {
        // With nothing new saved locally, the put's own exception says it all and passes through
        // unchanged.
        if (!outcome.key_added) throw;
        std::throw_with_nested(RecordNotSaved(
            local_key + " added to this machine's list; the record was not saved: " + e.what()));
    }
    // Connect replaces the address of this machine's newest registration for the key.
    try {
        remember_registration(registrations_file(instance_file), local_key, record.id);
    } catch (const std::exception& e) {
        // Reported rather than thrown, because the record is already in the register: a caller
        // that took this for a failed add and repeated it would put a second record under a new
        // id.
        outcome.registration_error = e.what();
    }
    return outcome;
}

}  // namespace zolt
