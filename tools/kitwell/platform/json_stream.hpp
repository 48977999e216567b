// Pieces of the JSON encoding and parsing for code that handles a large
// document a record at a time rather than as one tree (see json.hpp for the
// escaping and parsing rules).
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

// parse, with nlohmann's callback told of each value as it ends: a value it
// returns false for is left out of the document, so a caller can take large
// records one by one. The same errors as parse.
Result<Json> parseFiltered(std::string_view text, const Json::parser_callback_t& callback);

}  // namespace tolvo::platform
