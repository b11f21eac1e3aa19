#include "aws/query_protocol.h"

#include <cctype>

#include "aws/sigv4.h"
#include "aws/text.h"

namespace zolt::aws {

namespace {

constexpr int MAX_DEPTH = 64;

bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Reader {
public:
    explicit Reader(const std::string& text) : s_(text) {}

    std::optional<XmlElement> document() {
        skip_misc();
        if (!at("<")) return std::nullopt;
        XmlElement root;
        if (!element(root, 1)) return std::nullopt;
        skip_misc();
        if (i_ != s_.size()) return std::nullopt;
        return root;
    }

private:
    const std::string& s_;
    size_t i_ = 0;

    bool at(const char* p) const {
        return s_.compare(i_, std::char_traits<char>::length(p), p) == 0;
    }

    void skip_space() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }

    // White space, the declaration, processing instructions and comments around the root.
    void skip_misc() {
        for (;;) {
            skip_space();
            if (at("<?")) {
                size_t end = s_.find("?>", i_ + 2);
                if (end == std::string::npos) return;
                i_ = end + 2;
            } else if (at("<!--")) {
                size_t end = s_.find("-->", i_ + 4);
                if (end == std::string::npos) return;
                i_ = end + 3;
            } else {
                return;
            }
        }
    }

    // An XML name: it starts with a letter, '_' or a non-ASCII byte, and its local part (after
    // a namespace prefix) is not empty.
    bool name(std::string& out) {
        size_t start = i_;
        while (i_ < s_.size() && name_char(s_[i_])) ++i_;
        if (i_ == start) return false;
        const char first = s_[start];
        if (std::isdigit(static_cast<unsigned char>(first)) || first == '-' || first == '.' ||
            first == ':' || s_[i_ - 1] == ':')
            return false;
        out = s_.substr(start, i_ - start);
        return true;
    }

    static std::string local(const std::string& qname) {
        size_t colon = qname.rfind(':');
        return colon == std::string::npos ? qname : qname.substr(colon + 1);
    }

    bool entity(std::string& out) {
        size_t semi = s_.find(';', i_);
        if (semi == std::string::npos || semi - i_ > 12) return false;
        std::string e = s_.substr(i_ + 1, semi - i_ - 1);
        i_ = semi + 1;
        if (e == "amp")
            out += '&';
        else if (e == "lt")
            out += '<';
        else if (e == "gt")
            out += '>';
        else if (e == "quot")
            out += '"';
        else if (e == "apos")
            out += '\'';
        else if (e.size() > 1 && e[0] == '#') {
            bool hex = e[1] == 'x';
            std::string digits = e.substr(hex ? 2 : 1);
            if (digits.empty()) return false;
            unsigned long cp = 0;
            for (char c : digits) {
                int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : hex && std::isxdigit(static_cast<unsigned char>(c))
                            ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                            : -1;
                if (v < 0) return false;
                cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
                if (cp > 0x10FFFF) return false;
            }
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            append_utf8(out, cp);
        } else {
            return false;
        }
        return true;
    }

    bool attributes() {
        for (;;) {
            skip_space();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == '>' || at("/>")) return true;
            std::string n;
            if (!name(n)) return false;
            skip_space();
            if (i_ >= s_.size() || s_[i_] != '=') return false;
            ++i_;
            skip_space();
            if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return false;
            size_t end = s_.find(s_[i_], i_ + 1);
            if (end == std::string::npos) return false;
            if (s_.find('<', i_ + 1) < end) return false;
            i_ = end + 1;
        }
    }

    // At '<' of a start tag.
    bool element(XmlElement& e, int depth) {
        if (depth > MAX_DEPTH) return false;
        ++i_;
        std::string qname;
        if (!name(qname)) return false;
        e.name = local(qname);
        if (!attributes()) return false;
        if (at("/>")) {
            i_ += 2;
            return true;
        }
        ++i_;  // '>'
        for (;;) {
            if (i_ >= s_.size()) return false;
            char c = s_[i_];
            if (c == '&') {
                if (!entity(e.text)) return false;
            } else if (c != '<') {
                e.text += c;
                ++i_;
            } else if (at("</")) {
                i_ += 2;
                std::string end_name;
                if (!name(end_name) || end_name != qname) return false;
                skip_space();
                if (i_ >= s_.size() || s_[i_] != '>') return false;
                ++i_;
                return true;
            } else if (at("<!--")) {
                size_t end = s_.find("-->", i_ + 4);
                if (end == std::string::npos) return false;
                i_ = end + 3;
            } else if (at("<![CDATA[")) {
                size_t end = s_.find("]]>", i_ + 9);
                if (end == std::string::npos) return false;
                e.text.append(s_, i_ + 9, end - i_ - 9);
                i_ = end + 3;
            } else if (at("<!") || at("<?")) {
                return false;  // DOCTYPE and instructions inside the document are not for us
            } else {
                e.children.emplace_back();
                if (!element(e.children.back(), depth + 1)) return false;
            }
        }
    }
};

}  // namespace

const XmlElement* XmlElement::child(const std::string& wanted) const {
    for (const XmlElement& c : children)
        if (c.name == wanted) return &c;
    return nullptr;
}

std::optional<std::string> XmlElement::text_at(std::initializer_list<const char*> path) const {
    const XmlElement* e = this;
    for (const char* p : path) {
        e = e->child(p);
        if (!e) return std::nullopt;
    }
    return std::string(trim(e->text));
}

std::optional<XmlElement> parse_xml(const std::string& text) { return Reader(text).document(); }

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += uri_encode(name, false) + "=" + uri_encode(value, false);
    }
    return out;
}

AwsError parse_query_error(long http_status, const std::string& body,
                           const std::string& request_id_header) {
    std::optional<XmlElement> doc = parse_xml(body);
    std::string code, message, request_id = request_id_header;
    if (doc && doc->name == "ErrorResponse") {
        // The Error element directly below the root, or in an Errors list (botocore reads both).
        const XmlElement* error = doc->child("Error");
        if (!error)
            if (const XmlElement* errors = doc->child("Errors")) error = errors->child("Error");
        if (error) {
            code = error->text_at({"Code"}).value_or("");
            message = error->text_at({"Message"}).value_or("");
        }
        if (request_id.empty()) request_id = doc->text_at({"RequestId"}).value_or("");
    }
    const std::string status = "HTTP " + std::to_string(http_status);
    if (code.empty()) {
        std::string m = "the service answered " + status + " without an error code";
        if (!doc) {
            std::string shown;
            for (unsigned char c : body) {
                if (shown.size() >= 160) {
                    shown += "...";
                    break;
                }
                shown += c < 0x20 || c >= 0x7f ? ' ' : static_cast<char>(c);
            }
            shown = std::string(trim(shown));
            if (!shown.empty()) m += ": " + shown;
        }
        return AwsError("HttpError", m, http_status, request_id);
    }
    const std::string sent = message;
    if (message.empty()) message = "no message (" + status + ")";
    return AwsError(code, message, http_status, request_id).set_origin("", sent);
}

}  // namespace zolt::aws
