// Pieces of the JSON encoding for writers that build a document in one
// buffer rather than as a tree (see json.hpp for the escaping rules).
#pragma once

#include "platform/json.hpp"

#include <string>
#include <string_view>

namespace tolvo::platform {

// The JSON string literal of text, as quoteJSON returns it, appended to out.
void appendQuotedJSON(std::string& out, std::string_view text,
                      Escaping escaping = Escaping::Standard);
// The indented encoding of value appended to out as it reads `depth` levels
// into an indented document: its inner lines are indented past that level.
void appendIndented(std::string& out, const OrderedJson& value, Escaping escaping, int depth);

}  // namespace tolvo::platform
