/*
 * Declares parse_source, which turns named source text into items or a ParseError.
 */
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "parser/items.hpp"
#include "parser/parse_error.hpp"

namespace vuvid {

std::expected<std::vector<AsmItem>, ParseError> parse_source(std::string_view source, std::string_view source_name);

}  // namespace vuvid
