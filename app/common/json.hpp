// JSON values and their two written forms.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace qv {

// Objects keep the order in which their keys were set.
using Json = nlohmann::ordered_json;

// An empty object with room for `keys` members: an object grows as a vector
// of its members, and each growth copies every key it holds.
Json json_object(std::size_t keys);

// The compact form of the HTTP answers: no blanks, text as UTF-8.
std::string to_compact_json(const Json& value);

// The form of the live channel's event messages: one line, a blank after each
// separating comma and colon, every character outside ASCII as a \u escape.
std::string to_event_json(const Json& value);

// Both forms write floats as their shortest round-trip decimal (42.0, 0.1,
// 1e-05), non-finite floats as null, and replace invalid UTF-8 with U+FFFD,
// so no value can make them fail.

// x rounded to n decimals as a JSON number; null when x is not finite.
Json rounded(double x, int decimals);
// The same for an optional value; null when absent.
Json rounded(const std::optional<double>& x, int decimals);

}  // namespace qv
