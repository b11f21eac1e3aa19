// The error answers of the JSON protocols: awsJson (Lightsail, DynamoDB) and the SSO portal's
// REST-JSON.
#pragma once

#include <string>

#include "aws/error.h"

namespace zolt::aws {

// Turns an error answer into an AwsError: the code from the x-amzn-ErrorType header (part before
// ':'), else "__type" (part after '#') or "code" of the JSON body; the message from "message" or
// "Message". Without any of it the text names the HTTP status. request_id goes on the error.
AwsError parse_error_response(long http_status, const std::string& error_type_header,
                              const std::string& body, const std::string& request_id = {});

}  // namespace zolt::aws
