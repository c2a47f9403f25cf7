#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "assembler/asm_error.hpp"
#include "bytecode/program.hpp"
#include "parser/items.hpp"

namespace vuvid {

std::expected<zeva::Program, AsmError> assemble_items(std::span<const AsmItem> items, std::string_view source,
                                                      std::string_view source_name);

// Parses and assembles `.vuvid` source; its errors name the source "<input>".
std::expected<zeva::Program, AsmError> assemble_str(std::string_view source);

}  // namespace vuvid
