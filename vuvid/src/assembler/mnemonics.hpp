#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bytecode/opcode.hpp"

namespace vuvid {

// How the assembler reads one table mnemonic's operands.
struct MnemonicSpec {
  zeva::Opcode op;
  uint8_t count;
  std::array<std::string_view, 3> names;
  bool reserved;  // fixed-width pushes: written as PUSH or PUSHC only
};

std::optional<MnemonicSpec> lookup_mnemonic(std::string_view upper);

}  // namespace vuvid
