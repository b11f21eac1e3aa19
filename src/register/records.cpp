#include "register/records.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "aws/dynamodb.h"
#include "instances/instance_list.h"

namespace zolt {

std::unique_ptr<aws::DynamoDbClient> dynamo;
std::unique_ptr<RecordTable> table;

namespace {

std::string text_of(const nlohmann::json& item, const char* name) {
    auto it = item.find(name);
    if (it == item.end()) return {};
    return aws::decode_string(*it).value_or(std::string());
}

// Reads a Scan answer's events straight into records, without building the page as a JSON
// value: with 100 000 records that value costs more than all the rest of a refresh. Gives what
// record_from_item gives for each element of "Items" (the last of repeated members wins).
// depth_ counts the open containers: 1 in the answer, 2 in "Items", 3 in an item, 4 in an
// attribute value.
class ScanPageSax : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::vector<VpnUserRecord> page;
    nlohmann::json last_key;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool v) override { return scalar(v); }
    bool number_integer(number_integer_t v) override { return scalar(v); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool string(string_t& v) override {
        if (!capturing() && depth_ == 4 && in_items_) {
            if (av_key_ == 'S' && text_) *text_ = std::move(v);
            if (av_key_ == 'N' && number_) *number_ = aws::decode_integer_text(v).value_or(0);
            return true;
        }
        return scalar(std::move(v));
    }
    bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
    bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (capturing()) {
            pending_key_ = std::move(k);
        } else if (depth_ == 1) {
            top_ = k == "Items" ? Top::items : k == "LastEvaluatedKey" ? Top::last_key : Top::other;
            if (top_ == Top::items) page.clear();
            if (top_ == Top::last_key) last_key = nullptr;
        } else if (depth_ == 3 && in_items_) {
            attribute(k);
        } else if (depth_ == 4 && in_items_) {
            av_key_ = k == "S" ? 'S' : k == "N" ? 'N' : 0;
            if (av_key_ == 'S' && text_) text_->clear();
            if (av_key_ == 'N' && number_) *number_ = 0;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Top { other, items, last_key };

    bool capturing() const { return !stack_.empty(); }

    bool scalar(nlohmann::json v) {
        if (capturing())
            place(std::move(v));
        else if (depth_ == 1 && top_ == Top::last_key)
            last_key = std::move(v);
        else if (depth_ == 2 && in_items_)
            page.emplace_back();  // an item that is not an object reads as an empty record
        return true;
    }

    bool open(nlohmann::json container) {
        if (capturing()) {
            stack_.push_back(place(std::move(container)));
        } else if (depth_ == 1 && top_ == Top::last_key) {
            last_key = std::move(container);
            stack_.push_back(&last_key);
        } else if (depth_ == 1 && top_ == Top::items) {
            in_items_ = container.is_array();
        } else if (depth_ == 2 && in_items_) {
            page.emplace_back();
        } else if (depth_ == 3 && in_items_) {
            av_key_ = 0;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (capturing())
            stack_.pop_back();
        else if (depth_ == 1)
            in_items_ = false;
        else if (depth_ == 2)
            text_ = nullptr, number_ = nullptr;
        return true;
    }

    void attribute(const std::string& name) {
        VpnUserRecord& r = page.back();
        text_ = nullptr;
        number_ = nullptr;
        if (name == "id")
            text_ = &r.id;
        else if (name == "server")
            text_ = &r.server;
        else if (name == "company")
            text_ = &r.company;
        else if (name == "userName")
            text_ = &r.userName;
        else if (name == "userEmail")
            text_ = &r.userEmail;
        else if (name == "ip")
            text_ = &r.ip;
        else if (name == "country")
            text_ = &r.country;
        else if (name == "createdAt")
            number_ = &r.createdAt;
        // A repeated attribute starts again from "missing".
        if (text_) text_->clear();
        if (number_) *number_ = 0;
    }

    // Adds v to the container being captured; returns where it now lives.
    nlohmann::json* place(nlohmann::json v) {
        nlohmann::json* parent = stack_.back();
        if (parent->is_object()) return &((*parent)[pending_key_] = std::move(v));
        parent->push_back(std::move(v));
        return &parent->back();
    }

    int depth_ = 0;
    Top top_ = Top::other;
    bool in_items_ = false;
    char av_key_ = 0;
    std::string* text_ = nullptr;
    std::int64_t* number_ = nullptr;
    std::vector<nlohmann::json*> stack_;  // the open containers of LastEvaluatedKey
    std::string pending_key_;
};

}  // namespace

bool read_scan_page(const std::string& body, std::vector<VpnUserRecord>& records,
                    nlohmann::json& last_key) {
    ScanPageSax sax;
    if (!nlohmann::json::sax_parse(body, &sax)) return false;
    records.insert(records.end(), std::make_move_iterator(sax.page.begin()),
                   std::make_move_iterator(sax.page.end()));
    last_key = std::move(sax.last_key);
    return true;
}

RecordTable::RecordTable(aws::DynamoDbClient& dynamo_client, std::string name)
    : dynamo_(dynamo_client), name_(std::move(name)) {}

void RecordTable::put_record(const VpnUserRecord& record) {
    dynamo_.put_item(name_, item_from_record(record));
}

std::vector<VpnUserRecord> RecordTable::read_all_records() {
    std::vector<VpnUserRecord> records;
    nlohmann::json start_key = nullptr;
    // A page holds at most 1 MB; records past the first page would otherwise never show.
    while (true) {
        nlohmann::json next;
        dynamo_.scan_with(name_, start_key, [&](const std::string& body) {
            return read_scan_page(body, records, next);
        });
        if (!next.is_object() || next.empty()) break;
        if (next == start_key) throw std::runtime_error("the table's paging does not advance");
        start_key = std::move(next);
    }
    return records;
}

void RecordTable::delete_record(const std::string& record_id) {
    dynamo_.delete_item(name_, {{"id", aws::attr_string(record_id)}});
}

VpnUserRecord record_from_item(const nlohmann::json& item) {
    VpnUserRecord r;
    if (!item.is_object()) return r;
    r.id = text_of(item, "id");
    r.server = text_of(item, "server");
    r.company = text_of(item, "company");
    r.userName = text_of(item, "userName");
    r.userEmail = text_of(item, "userEmail");
    r.ip = text_of(item, "ip");
    r.country = text_of(item, "country");
    if (auto it = item.find("createdAt"); it != item.end())
        r.createdAt = aws::decode_integer(*it).value_or(0);
    return r;
}

nlohmann::json item_from_record(const VpnUserRecord& r) {
    return {
        {"id", aws::attr_string(r.id)},
        {"server", aws::attr_string(r.server)},
        {"company", aws::attr_string(r.company)},
        {"userName", aws::attr_string(r.userName)},
        {"userEmail", aws::attr_string(r.userEmail)},
        {"ip", aws::attr_string(r.ip)},
        {"country", aws::attr_string(r.country)},
        {"createdAt", aws::attr_number(r.createdAt)},
    };
}

std::string new_record_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a record id");
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

std::set<InstancePair> local_pairs(const std::vector<std::string>& keys) {
    std::set<InstancePair> pairs;
    for (const auto& key : keys) pairs.insert(split_instance_key(key));
    return pairs;
}

std::vector<VpnUserRecord> records_for_pairs(std::vector<VpnUserRecord> records,
                                             const std::set<InstancePair>& pairs) {
    std::erase_if(records, [&](const VpnUserRecord& r) {
        return !pairs.contains(InstancePair(r.server, r.company));
    });
    // std::string compares bytes as unsigned, which orders UTF-8 text by code point.
    std::stable_sort(records.begin(), records.end(),
                     [](const VpnUserRecord& a, const VpnUserRecord& b) {
                         if (int c = a.server.compare(b.server)) return c < 0;
                         if (int c = a.company.compare(b.company)) return c < 0;
                         return a.createdAt < b.createdAt;
                     });
    return records;
}

}  // namespace zolt
