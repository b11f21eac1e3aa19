#include "app/failure.h"

#include <utility>

#include "aws/error.h"

namespace zolt {

namespace {

// The outermost AwsError that e is or carries nested inside it.
const aws::AwsError* aws_error_in(const std::exception& e) {
    if (auto* a = dynamic_cast<const aws::AwsError*>(&e)) return a;
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        // The nested failure lives as long as e, which holds it.
        return aws_error_in(inner);
    } catch (...) {
    }
    return nullptr;
}

// At most limit bytes of s, cut at a character's start, with what was left out said.
std::string bounded(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return std::string(s);
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return std::string(s.substr(0, cut)) + "\xE2\x80\xA6 (" + std::to_string(s.size() - cut) +
           " more bytes not shown)";
}

// Control characters as the symbols that picture them (U+2400...), so that none acts.
std::string visible(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\n' || c == '\t') {
            out += static_cast<char>(c);
        } else if (c == '\r') {
            if (i + 1 < s.size() && s[i + 1] == '\n') continue;  // CRLF is one line break
            out += "\xE2\x90\x8D";
        } else if (c < 0x20) {
            out += "\xE2\x90";
            out += static_cast<char>(0x80 + c);
        } else if (c == 0x7F) {
            out += "\xE2\x90\xA1";
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            out += "\xEF\xBF\xBD";  // a C1 control
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string program_version() { return ZOLT_VERSION; }

std::string action_title(std::string_view where) {
    // The console keeps the code's own names; the details are read by a person.
    static constexpr std::pair<std::string_view, std::string_view> titles[] = {
        {"replace_ip_public_ports", "Connect & Replace IP"},
        {"add_instance", "Add Instance"},
        {"audit_allow_list", "Audit"},
        {"remove_range", "Audit: Remove"},
        {"revoke_ip", "Revoke"},
        {"revoke_record", "Revoke"},
        {"scanning DynamoDB", "Reading the register (All VPN Users)"},
        {"start-up", "Start-up"},
        {"deleting local instance", "Delete (Local Instances)"},
    };
    for (const auto& [code, title] : titles)
        if (where == code) return std::string(title);
    return std::string(where);
}

FailureDetails describe_failure(std::string_view action, const std::exception& e) {
    FailureDetails d;
    d.action = action_title(action);
    if (const aws::AwsError* a = aws_error_in(e)) {
        d.operation = a->operation();
        d.request_id = a->request_id();
        // Shown only where the text does not already say it.
        if (std::string_view(e.what()).find(a->service_message()) == std::string_view::npos)
            d.aws_message = a->service_message();
    }
    return d;
}

FailureDetails describe_failure(std::string_view action, const std::exception_ptr& e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& failure) {
        return describe_failure(action, failure);
    } catch (...) {
    }
    FailureDetails d;
    d.action = action_title(action);
    return d;
}

std::string console_extras(const FailureDetails& d) {
    std::string out;
    if (!d.aws_message.empty()) out += "; AWS: " + d.aws_message;
    if (!d.request_id.empty()) out += " (Request ID: " + d.request_id + ")";
    return out;
}

bool says_port_exposed(std::string_view text) { return text.starts_with("Port 443 of "); }

std::string shown_failure_text(std::string_view prefix, const std::string& text) {
    if (says_port_exposed(text)) return text;
    return std::string(prefix) + text;
}

std::string details_text(const FailureDetails& d) {
    auto field = [](std::string_view s) { return visible(bounded(s, DETAILS_FIELD_LIMIT)); };
    std::string out = field(d.text) + "\n";
    auto line = [&](const char* name, const std::string& value) {
        if (value.empty()) return;
        out += '\n';
        out += name;
        out += ": ";
        out += field(value);
    };
    line("Cause", d.cause);
    line("AWS's message", d.aws_message);
    line("Request ID", d.request_id);
    line("Operation", d.operation);
    line("Action", d.action);
    out += "\nVersion: ZOLT IP Whitelist " + program_version() + "\n";
    return out;
}

}  // namespace zolt
