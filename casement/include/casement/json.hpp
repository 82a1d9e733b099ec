#pragma once

#include <nlohmann/json.hpp>

namespace casement {

using Json = nlohmann::json;
// Replies whose key order is part of the contract are built with this one.
using OrderedJson = nlohmann::ordered_json;

}  // namespace casement
