// The AWS query protocol (STS): form-encoded requests, XML answers, and the small XML reader
// those answers need.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aws/error.h"

namespace zolt::aws {

// "A=1&B=x%20y": names and values percent-encoded as SigV4 encodes them, in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// An element: its local name (namespace prefix dropped), its text (entities and CDATA decoded,
// the text of child elements not included) and its child elements. Attributes are skipped.
struct XmlElement {
    std::string name;
    std::string text;
    std::vector<XmlElement> children;

    const XmlElement* child(const std::string& name) const;
    // The text of the element at the path of child names below this one; nullopt when absent.
    std::optional<std::string> text_at(std::initializer_list<const char*> path) const;
};

// The root element of a document, or nullopt when the text is not well-formed (unclosed or
// mismatched tags, bad entities, a DOCTYPE, nesting deeper than 64, text after the root).
std::optional<XmlElement> parse_xml(const std::string& text);

// An error answer of a query service: <ErrorResponse><Error><Code>, <Message></Error>
// <RequestId></ErrorResponse>, the Error also inside <Errors>. The request id comes from the
// header, else the body. A body that is not such a document gives HttpError naming the status.
AwsError parse_query_error(long http_status, const std::string& body,
                           const std::string& request_id_header);

}  // namespace zolt::aws
