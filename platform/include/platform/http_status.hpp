// Standard reason phrases of HTTP status codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The registered reason phrase of `status` ("Service Unavailable" for 503); none for a code
// that has none.
std::optional<std::string_view> http_reason_phrase(long status);

// The code and its phrase: "503 Service Unavailable", or "599 <unknown status code>".
std::string describe_http_status(long status);

}  // namespace platform
