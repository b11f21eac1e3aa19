#include "register/records.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "aws/cancel.h"
#include "aws/dynamodb.h"
#include "aws/error.h"
#include "aws/text.h"
#include "instances/instance_list.h"

namespace zolt {

namespace {

std::string text_of(const nlohmann::json& item, const char* name) {
    auto it = item.find(name);
    if (it == item.end()) return {};
    return aws::decode_string(*it).value_or(std::string());
}

// The record's plain text attributes and their fields; the others are optional or numbers.
struct TextAttribute {
    const char* name;
    std::string VpnUserRecord::*field;
};
const TextAttribute TEXT_ATTRIBUTES[] = {
    {"id", &VpnUserRecord::id},
    {"server", &VpnUserRecord::server},
    {"company", &VpnUserRecord::company},
    {"userName", &VpnUserRecord::userName},
    {"userEmail", &VpnUserRecord::userEmail},
    {"ip", &VpnUserRecord::ip},
    {"country", &VpnUserRecord::country},
};

// An address as it is compared: without white space around it, an IPv6 one in lower case (the
// form the service gives back). Hand-edited records hold " 198.51.100.7" too.
void tidy_address(std::string& text) {
    text = std::string(trim(text));
    if (text.find(':') != std::string::npos) text = lower(std::move(text));
}

void tidy_addresses(VpnUserRecord& r) {
    tidy_address(r.ip);
    if (r.connectedIp) tidy_address(*r.connectedIp);
    if (r.previousIp) {
        std::string tidy;
        size_t from = 0;
        while (from <= r.previousIp->size()) {
            size_t comma = r.previousIp->find(',', from);
            if (comma == std::string::npos) comma = r.previousIp->size();
            std::string part = r.previousIp->substr(from, comma - from);
            tidy_address(part);
            tidy += (from ? "," : "") + part;
            from = comma + 1;
        }
        *r.previousIp = std::move(tidy);
    }
}

using PairViews = std::vector<std::pair<std::string_view, std::string_view>>;

// The pairs as sorted views: looking records up this way copies no text.
PairViews sorted_views(const std::set<InstancePair>& pairs) {
    PairViews views(pairs.begin(), pairs.end());
    std::sort(views.begin(), views.end());
    return views;
}

bool is_wanted(const PairViews& wanted, const VpnUserRecord& r) {
    return std::binary_search(wanted.begin(), wanted.end(),
                              std::pair<std::string_view, std::string_view>(r.server, r.company));
}

// Reads a Scan answer straight into records. A refresh of 100 000 records spends most of its own
// time here, so this is a scanner of its own rather than the JSON library's: it accepts exactly
// the JSON the library accepts (UTF-8 checked, no trailing text) and gives what record_from_item
// gives for each element of "Items", the last of repeated members winning.
class PageScanner {
public:
    PageScanner(std::string_view text, const std::function<bool(const VpnUserRecord&)>& keep)
        : p_(text.data()), end_(text.data() + text.size()), keep_(keep) {}

    bool read(std::vector<VpnUserRecord>& page, nlohmann::json& last_key) {
        space();
        if (p_ < end_ && *p_ == '{') {
            ++p_;
            if (!members([&](std::string& name) { return top_member(name, page, last_key); }))
                return false;
        } else if (!skip_value()) {
            return false;
        }
        space();
        // Like the JSON library, a NUL ends the text.
        return p_ == end_ || *p_ == '\0';
    }

private:
    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool take(char c) {
        space();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    // The members of an object whose "{" was taken; member(name) reads each value.
    template <typename Member>
    bool members(Member member) {
        std::string name;
        if (take('}')) return true;
        do {
            space();
            if (!string(&name) || !take(':') || !member(name)) return false;
        } while (take(','));
        return take('}');
    }

    bool top_member(const std::string& name, std::vector<VpnUserRecord>& page,
                    nlohmann::json& last_key) {
        space();
        if (name == "Items") {
            page.clear();
            if (p_ < end_ && *p_ == '[') {
                ++p_;
                if (take(']')) return true;
                do {
                    space();
                    page.emplace_back();
                    if (p_ < end_ && *p_ == '{') {
                        ++p_;
                        VpnUserRecord& r = page.back();
                        if (!members([&](std::string& attr) { return attribute(attr, r); }))
                            return false;
                    } else if (!skip_value()) {
                        return false;
                    }
                    tidy_addresses(page.back());
                    if (keep_ && !keep_(page.back())) page.pop_back();
                } while (take(','));
                return take(']');
            }
            return skip_value();
        }
        if (name == "LastEvaluatedKey") {
            const char* from = p_;
            if (!skip_value()) return false;
            last_key = nlohmann::json::parse(from, p_, nullptr, false);
            return !last_key.is_discarded();
        }
        return skip_value();
    }

    bool attribute(const std::string& name, VpnUserRecord& r) {
        std::string* text = nullptr;
        std::int64_t* integer = nullptr;
        for (const auto& [attribute_name, field] : TEXT_ATTRIBUTES) {
            if (name == attribute_name) {
                text = &(r.*field);
                break;
            }
        }
        if (!text) {
            if (name == "connectedIp")
                text = &r.connectedIp.emplace();
            else if (name == "previousIp")
                text = &r.previousIp.emplace();
            else if (name == "createdAt")
                integer = &r.createdAt;
            else if (name == "connectedAt")
                integer = &r.connectedAt;
            else
                return skip_value();
        }
        // A repeated attribute starts again from "missing".
        if (text) text->clear();
        if (integer) *integer = 0;
        space();
        if (p_ >= end_ || *p_ != '{') return skip_value();
        ++p_;
        const char wanted = text ? 'S' : 'N';
        std::string number;
        bool have_number = false;
        bool ok = members([&](std::string& type) {
            space();
            if (type.size() != 1 || type[0] != wanted) return skip_value();
            bool is_text = p_ < end_ && *p_ == '"';
            if (text) {
                text->clear();
                return is_text ? string(text) : skip_value();
            }
            have_number = is_text;
            return is_text ? string(&number) : skip_value();
        });
        if (integer && have_number) *integer = aws::decode_integer_text(number).value_or(0);
        if (integer == &r.connectedAt && r.connectedAt < 0) r.connectedAt = 0;
        return ok;
    }

    // A JSON string at p_; its decoded text goes to out when given.
    bool string(std::string* out) {
        if (p_ >= end_ || *p_ != '"') return false;
        ++p_;
        if (out) out->clear();
        while (true) {
            const char* run = p_;
            while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' &&
                   *p_ != '\\' && static_cast<unsigned char>(*p_) < 0x80)
                ++p_;
            if (out) out->append(run, p_);
            if (p_ >= end_) return false;
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape(out)) return false;
            } else if (!utf8(out)) {
                return false;
            }
        }
    }

    bool escape(std::string* out) {
        if (end_ - p_ < 2) return false;
        char e = p_[1];
        p_ += 2;
        const char* simple = "\"\\/bfnrt";
        const char* decoded = "\"\\/\b\f\n\r\t";
        if (const char* at = e ? std::strchr(simple, e) : nullptr) {
            if (out) out->push_back(decoded[at - simple]);
            return true;
        }
        if (e != 'u') return false;
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        return true;
    }

    bool hex4(std::uint32_t& cp) {
        if (end_ - p_ < 4) return false;
        for (int i = 0; i < 4; ++i) {
            char h = *p_++;
            int v = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (v < 0) return false;
            cp = cp * 16 + static_cast<std::uint32_t>(v);
        }
        return true;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // One UTF-8 sequence of two to four bytes, checked as strictly as the JSON library does.
    bool utf8(std::string* out) {
        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        const std::ptrdiff_t left = end_ - p_;
        int n = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (u[0] >= 0xC2 && u[0] <= 0xDF) {
            n = 2;
        } else if (u[0] >= 0xE0 && u[0] <= 0xEF) {
            n = 3;
            if (u[0] == 0xE0) lo = 0xA0;
            if (u[0] == 0xED) hi = 0x9F;
        } else if (u[0] >= 0xF0 && u[0] <= 0xF4) {
            n = 4;
            if (u[0] == 0xF0) lo = 0x90;
            if (u[0] == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (left < n) return false;
        if (u[1] < lo || u[1] > hi) return false;
        for (int i = 2; i < n; ++i)
            if (u[i] < 0x80 || u[i] > 0xBF) return false;
        if (out) out->append(p_, static_cast<size_t>(n));
        p_ += n;
        return true;
    }

    bool number() {
        const char* from = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ < end_ && *p_ == '0') {
            ++p_;
        } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
        } else {
            return false;
        }
        bool is_float = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            is_float = true;
            if (p_ >= end_ || !std::isdigit(static_cast<unsigned char>(*p_))) return false;
            while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            is_float = true;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || !std::isdigit(static_cast<unsigned char>(*p_))) return false;
            while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
        }
        if (!is_float) return true;
        // The JSON library refuses numbers beyond the range of a double.
        std::string token(from, p_);
        return std::isfinite(std::strtod(token.c_str(), nullptr));
    }

    bool literal(const char* word) {
        size_t n = std::strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    // Checks one value of any kind and steps over it; nesting is tracked without recursion.
    bool skip_value() {
        std::vector<char> open;  // '{' or '['
        while (true) {
            space();
            if (p_ >= end_) return false;
            char c = *p_;
            if (c == '{' || c == '[') {
                ++p_;
                open.push_back(c);
                space();
                if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
                    ++p_;
                    open.pop_back();
                } else {
                    if (c == '{' && !(string(nullptr) && take(':'))) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!string(nullptr)) return false;
            } else if (c == 't') {
                if (!literal("true")) return false;
            } else if (c == 'f') {
                if (!literal("false")) return false;
            } else if (c == 'n') {
                if (!literal("null")) return false;
            } else if (!number()) {
                return false;
            }
            // After a value: close containers or move to the next element.
            while (true) {
                if (open.empty()) return true;
                space();
                if (p_ >= end_) return false;
                const char close = open.back() == '{' ? '}' : ']';
                if (*p_ == close) {
                    ++p_;
                    open.pop_back();
                    continue;
                }
                if (*p_ != ',') return false;
                ++p_;
                if (open.back() == '{') {
                    space();
                    if (!string(nullptr) || !take(':')) return false;
                }
                break;
            }
        }
    }

    const char* p_;
    const char* end_;
    const std::function<bool(const VpnUserRecord&)>& keep_;
};

}  // namespace

bool read_scan_page(const std::string& body, std::vector<VpnUserRecord>& records,
                    nlohmann::json& last_key,
                    const std::function<bool(const VpnUserRecord&)>& keep) {
    std::vector<VpnUserRecord> page;
    nlohmann::json key;
    if (!PageScanner(body, keep).read(page, key)) return false;
    records.insert(records.end(), std::make_move_iterator(page.begin()),
                   std::make_move_iterator(page.end()));
    last_key = std::move(key);
    return true;
}

RecordTable::RecordTable(aws::DynamoDbClient& dynamo_client, std::string name)
    : dynamo_(dynamo_client), name_(std::move(name)) {}

void RecordTable::put_record(const VpnUserRecord& record) {
    dynamo_.put_item(name_, item_from_record(record));
}

bool is_lease_id(std::string_view id) {
    return id.substr(0, std::strlen(LEASE_ID_PREFIX)) == LEASE_ID_PREFIX;
}

std::vector<VpnUserRecord> RecordTable::read_all_records(const std::set<InstancePair>* pairs) {
    std::vector<VpnUserRecord> records;
    // Dropping other pairs' records while reading keeps a large table's refresh small.
    std::function<bool(const VpnUserRecord&)> in_pairs;
    if (pairs) in_pairs = pair_filter(*pairs);
    std::function<bool(const VpnUserRecord&)> keep = [&](const VpnUserRecord& r) {
        return !is_lease_id(r.id) && (!in_pairs || in_pairs(r));
    };
    // A page holds at most 1 MB; records past the first page would otherwise never show. The
    // pages must end, though: a key seen before, or more pages or bytes than any register holds,
    // means the service is not paging through a table.
    // On the thread's own time: an "MFA code" dialog that the first page brings up is not
    // counted.
    const auto deadline = aws::own_time_now() + REFRESH_TIMEOUT;
    std::set<std::string> seen_keys;
    nlohmann::json start_key = nullptr;
    size_t bytes = 0;
    for (int page = 1;; ++page) {
        nlohmann::json next;
        dynamo_.scan_with(
            name_, start_key,
            [&](const std::string& body) {
                bytes += body.size();
                return read_scan_page(body, records, next, keep);
            },
            deadline);
        if (!next.is_object() || next.empty()) break;
        if (!seen_keys.insert(next.dump()).second)
            throw std::runtime_error("the register's pages do not advance: page " +
                                     std::to_string(page) + " gave a key seen before");
        if (page >= MAX_SCAN_PAGES)
            throw std::runtime_error("the register did not end within " +
                                     std::to_string(MAX_SCAN_PAGES) + " pages; reading stopped");
        if (bytes >= MAX_SCAN_BYTES)
            throw std::runtime_error("the register did not end within " +
                                     std::to_string(MAX_SCAN_BYTES >> 20) +
                                     " MiB of pages; reading stopped");
        if (aws::own_time_now() >= deadline)
            throw std::runtime_error(
                "reading the register took longer than " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(REFRESH_TIMEOUT).count()) +
                " s; stopped after " + std::to_string(page) + (page == 1 ? " page" : " pages"));
        start_key = std::move(next);
    }
    return records;
}

void RecordTable::delete_record(const std::string& record_id) {
    dynamo_.delete_item(name_, {{"id", aws::attr_string(record_id)}});
}

namespace {

bool is_condition_failure(const std::exception& e) {
    auto* aws_error = dynamic_cast<const aws::AwsError*>(&e);
    return aws_error && aws_error->code() == "ConditionalCheckFailedException";
}

}  // namespace

void RecordTable::record_connection(const std::string& record_id, const std::string& ip,
                                    const std::string& previous, std::int64_t connected_at) {
    nlohmann::json request = {
        {"ConditionExpression", "attribute_exists(id)"},
        {"ExpressionAttributeNames", {{"#ip", "connectedIp"}, {"#at", "connectedAt"}}},
        {"ExpressionAttributeValues",
         {{":ip", aws::attr_string(ip)}, {":at", aws::attr_number(connected_at)}}},
    };
    request["ExpressionAttributeNames"]["#prev"] = "previousIp";
    if (previous.empty()) {
        request["UpdateExpression"] = "SET #ip = :ip, #at = :at REMOVE #prev";
    } else {
        request["UpdateExpression"] = "SET #ip = :ip, #at = :at, #prev = :prev";
        request["ExpressionAttributeValues"][":prev"] = aws::attr_string(previous);
    }
    try {
        dynamo_.update_item(name_, {{"id", aws::attr_string(record_id)}}, request);
    } catch (const std::exception& e) {
        if (is_condition_failure(e)) throw RecordGone("the record was deleted meanwhile");
        throw;
    }
}

void RecordTable::finish_connection(const std::string& record_id) {
    try {
        dynamo_.update_item(name_, {{"id", aws::attr_string(record_id)}},
                            {{"ConditionExpression", "attribute_exists(id)"},
                             {"UpdateExpression", "REMOVE #prev"},
                             {"ExpressionAttributeNames", {{"#prev", "previousIp"}}}});
    } catch (const std::exception& e) {
        if (is_condition_failure(e)) throw RecordGone("the record was deleted meanwhile");
        throw;
    }
}

VpnUserRecord record_from_item(const nlohmann::json& item) {
    VpnUserRecord r;
    if (!item.is_object()) return r;
    for (const auto& [name, field] : TEXT_ATTRIBUTES) r.*field = text_of(item, name);
    if (auto it = item.find("createdAt"); it != item.end())
        r.createdAt = aws::decode_integer(*it).value_or(0);
    if (auto it = item.find("connectedIp"); it != item.end())
        r.connectedIp = aws::decode_string(*it).value_or(std::string());
    if (auto it = item.find("previousIp"); it != item.end())
        r.previousIp = aws::decode_string(*it).value_or(std::string());
    if (auto it = item.find("connectedAt"); it != item.end())
        r.connectedAt = std::max<std::int64_t>(0, aws::decode_integer(*it).value_or(0));
    tidy_addresses(r);
    return r;
}

nlohmann::json item_from_record(const VpnUserRecord& r) {
    nlohmann::json item = {{"createdAt", aws::attr_number(r.createdAt)}};
    for (const auto& [name, field] : TEXT_ATTRIBUTES) item[name] = aws::attr_string(r.*field);
    // A record that never connected has none of Connect's attributes.
    if (r.connectedIp) item["connectedIp"] = aws::attr_string(*r.connectedIp);
    if (r.connectedAt > 0) item["connectedAt"] = aws::attr_number(r.connectedAt);
    if (r.previousIp) item["previousIp"] = aws::attr_string(*r.previousIp);
    return item;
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

std::function<bool(const VpnUserRecord&)> pair_filter(const std::set<InstancePair>& pairs) {
    return [wanted = sorted_views(pairs)](const VpnUserRecord& r) { return is_wanted(wanted, r); };
}

// Sorting pointers, not whole records; the input order breaks ties, so the sort is stable.
// std::string compares bytes as unsigned, which orders UTF-8 text by code point.
std::vector<VpnUserRecord> sort_records(std::vector<VpnUserRecord> records) {
    std::vector<VpnUserRecord*> order;
    order.reserve(records.size());
    for (auto& r : records) order.push_back(&r);
    std::sort(order.begin(), order.end(), [](const VpnUserRecord* a, const VpnUserRecord* b) {
        if (int c = a->server.compare(b->server)) return c < 0;
        if (int c = a->company.compare(b->company)) return c < 0;
        if (a->createdAt != b->createdAt) return a->createdAt < b->createdAt;
        return a < b;
    });
    std::vector<VpnUserRecord> out;
    out.reserve(order.size());
    for (VpnUserRecord* r : order) out.push_back(std::move(*r));
    return out;
}

}  // namespace zolt
