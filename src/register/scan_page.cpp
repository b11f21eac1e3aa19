// read_scan_page (register/records.h); the fuzz target fuzz/scan_page_fuzz.cpp holds it against
// the JSON library.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "aws/dynamodb.h"
#include "register/record_attributes.h"
#include "register/records.h"

namespace zolt {

namespace {

// Reads a Scan answer straight into records. A refresh of 100 000 records spends most of its own
// time here, so this is a scanner of its own rather than the JSON library's: it accepts exactly
// the JSON the library accepts (UTF-8 checked, no trailing text) and gives what record_from_item
// gives for each element of "Items", the last of repeated members winning.
class PageScanner {
public:
    // Nothing is copied: the text and keep must both outlive the scanner.
    PageScanner(std::string_view text, const std::function<bool(const VpnUserRecord&)>& keep)
        : p_(text.data()), end_(text.data() + text.size()), keep_(keep) {}

    // An answer that is valid JSON but no object, such as [1], succeeds and gives no records. On
    // false, page and last_key may be partly filled and must be dropped, as read_scan_page does.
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

    // Steps over white space, then takes c if it is next. On false only white space has been
    // passed, so the caller can try something else.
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
        // The empty object needs its own test, because the loop insists on a name. For the same
        // reason a trailing comma as in {"a":1,} is refused: after the comma no name follows.
        if (take('}')) return true;
        do {
            space();
            // member must consume exactly one value, whether it wants it or not; otherwise the
            // next take looks at the wrong byte.
            if (!string(&name) || !take(':') || !member(name)) return false;
        } while (take(','));
        return take('}');
    }

    bool top_member(const std::string& name, std::vector<VpnUserRecord>& page,
                    nlohmann::json& last_key) {
        space();
        if (name == "Items") {
            // Cleared before the type is looked at, so a repeated "Items" replaces the earlier one
            // even when the later one is no array.
            page.clear();
            if (p_ < end_ && *p_ == '[') {
                ++p_;
                if (take(']')) return true;
                do {
                    space();
                    // The record is added before it is read. An element that is no object thus
                    // still gives an empty record, as record_from_item does, and the attributes
                    // are written in place.
                    page.emplace_back();
                    if (p_ < end_ && *p_ == '{') {
                        ++p_;
                        VpnUserRecord& r = page.back();
                        if (!members([&](std::string& attr) { return attribute(attr, r); }))
                            return false;
                    } else if (!skip_value()) {
                        return false;
                    }
                    // Addresses are tidied before keep is asked, so the filter sees the record in
                    // its final form. A refused record is popped at once, which keeps the page no
                    // larger than what is wanted.
                    tidy_addresses(page.back());
                    if (keep_ && !keep_(page.back())) page.pop_back();
                } while (take(','));
                return take(']');
            }
            return skip_value();
        }
        if (name == "LastEvaluatedKey") {
            // skip_value finds where the key ends, and only that slice goes to the JSON library.
            // The library is told not to throw, so a failure shows as a discarded value.
            const char* from = p_;
            if (!skip_value()) return false;
            last_key = nlohmann::json::parse(from, p_, nullptr, false);
            return !last_key.is_discarded();
        }
        return skip_value();
    }

    // Reads one attribute of a record. DynamoDB wraps each value in an object that names its type,
    // as in {"S":"vpn-a"} or {"N":"1700000000"}; numbers arrive as strings too. Names the record
    // has no field for are checked and stepped over.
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
            // emplace sets the optional even if the value turns out not to be a text, which leaves
            // it empty rather than unset, like record_from_item.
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
        // A value without the type object leaves the field empty or 0, but must still be valid
        // JSON.
        if (p_ >= end_ || *p_ != '{') return skip_value();
        ++p_;
        const char wanted = text ? 'S' : 'N';
        std::string number;
        bool have_number = false;
        bool ok = members([&](std::string& type) {
            space();
            // A member of another type is stepped over, so {"N":"5"} for ip leaves it empty.
            if (type.size() != 1 || type[0] != wanted) return skip_value();
            bool is_text = p_ < end_ && *p_ == '"';
            if (text) {
                // Cleared for each "S", so the last one wins: {"S":"a","S":5} ends up empty.
                text->clear();
                return is_text ? string(text) : skip_value();
            }
            have_number = is_text;
            return is_text ? string(&number) : skip_value();
        });
        // Decoded after the whole object is read, when the last "N" is known. Text that is no
        // usable integer gives 0.
        if (integer && have_number) *integer = aws::decode_integer_text(number).value_or(0);
        // Only connectedAt is raised to 0; a negative createdAt is kept, as in record_from_item.
        if (integer == &r.connectedAt && r.connectedAt < 0) r.connectedAt = 0;
        return ok;
    }

    // A JSON string at p_; its decoded text goes to out when given.
    bool string(std::string* out) {
        // White space is not skipped here, so the caller must have p_ on the opening quote.
        if (p_ >= end_ || *p_ != '"') return false;
        ++p_;
        if (out) out->clear();
        while (true) {
            // Plain ASCII is copied as a whole run instead of byte by byte. The run stops at a
            // quote, a backslash, a control character, a byte from 0x80 up or the end of the text.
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
            // JSON allows control characters in a string only in escaped form, so a raw line break
            // fails here.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape(out)) return false;
            } else if (!utf8(out)) {
                return false;
            }
        }
    }

    bool escape(std::string* out) {
        // p_ is on the backslash; the character after it must exist before it is read.
        if (end_ - p_ < 2) return false;
        char e = p_[1];
        p_ += 2;
        const char* simple = "\"\\/bfnrt";
        const char* decoded = "\"\\/\b\f\n\r\t";
        // The two tables run in parallel: "n" is at index 5 in simple, and decoded[5] is the line
        // break. A NUL is kept away from strchr, which would find the table's own terminator.
        if (const char* at = e ? std::strchr(simple, e) : nullptr) {
            if (out) out->push_back(decoded[at - simple]);
            return true;
        }
        if (e != 'u') return false;
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        // The second half of a surrogate pair is no character without the first, which the next
        // branch takes together with it.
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

    // Digits are added to what cp holds, so it must be 0 on entry: "00e9" then gives 0xE9.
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

    // Encodes in one to four bytes, six bits in each byte after the first: 0xE9 becomes C3 A9, and
    // 0x20AC becomes E2 82 AC. Surrogates do not get this far, as escape has refused or combined
    // them.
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
        // The allowed range of the second byte, narrowed below for four lead bytes: E0 and F0
        // would otherwise admit overlong forms, ED surrogates, and F4 values above 0x10FFFF. C0
        // and C1 could only start overlong forms, so they are no lead bytes at all.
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
        // Must come before u[1] is read: the sequence may be cut off by the end of the text.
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
        // After a leading 0 no more digits are taken. "01" thus stops at the 1, and the caller
        // refuses it as neither a comma nor a closing bracket.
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
        // strtod needs a terminated string, hence the copy. 1e400 becomes infinity and is refused.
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
        // One byte per open container, so deep nesting grows this vector and not the call stack.
        std::vector<char> open;  // '{' or '['
        while (true) {
            space();
            if (p_ >= end_) return false;
            char c = *p_;
            if (c == '{' || c == '[') {
                ++p_;
                open.push_back(c);
                space();
                // An empty container is a finished value, so it goes on to the closing loop below
                // like a number or a string.
                if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
                    ++p_;
                    open.pop_back();
                } else {
                    // In an object the first name and its colon are consumed here, so the outer
                    // loop always starts at a value.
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
                // The outermost value is complete, and p_ is just behind it.
                if (open.empty()) return true;
                space();
                if (p_ >= end_) return false;
                const char close = open.back() == '{' ? '}' : ']';
                if (*p_ == close) {
                    ++p_;
                    open.pop_back();
                    // The closed container is itself a value of the one around it, so the test
                    // repeats: in {"a":[1]} the 1 is followed by two closings in a row.
                    continue;
                }
                if (*p_ != ',') return false;
                ++p_;
                if (open.back() == '{') {
                    space();
                    if (!string(nullptr) || !take(':')) return false;
                }
                // Leaves the inner loop only; the outer one then requires a value, which is why
                // [1,] fails.
                break;
            }
        }
    }

    // The next unread byte. Checks that find too little text compare it with end_, since the text
    // need not be terminated.
    const char* p_;
    const char* end_;
    const std::function<bool(const VpnUserRecord&)>& keep_;
};
}  // namespace

bool read_scan_page(const std::string& body, std::vector<VpnUserRecord>& records,
                    nlohmann::json& last_key,
                    const std::function<bool(const VpnUserRecord&)>& keep) {
    // Filled aside, so a body that fails halfway leaves records and last_key as they were.
    std::vector<VpnUserRecord> page;
    // Stays null when the answer has no "LastEvaluatedKey", which is how read_all_records
    // recognises the last page.
    nlohmann::json key;
    if (!PageScanner(body, keep).read(page, key)) return false;
    records.insert(records.end(), std::make_move_iterator(page.begin()),
                   std::make_move_iterator(page.end()));
    last_key = std::move(key);
    return true;
}
}  // namespace zolt
