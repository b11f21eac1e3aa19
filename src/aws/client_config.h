// What every AWS client of the program is created with.
#pragma once

#include <optional>
#include <string>

namespace zolt::aws {

struct ClientConfig {
    // Used only when both are present; otherwise the standard credential chain applies.
    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    std::string region;
};

}  // namespace zolt::aws
