#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vuvid {

struct AsmOperand {
  enum class Kind : uint8_t { Register, Int, Label };
  Kind kind = Kind::Int;
  int64_t value = 0;  // register index, integer, or label number
  bool operator==(const AsmOperand&) const = default;
};

struct LabelItem {
  uint16_t id = 0;
  size_t offset = 0;
  bool operator==(const LabelItem&) const = default;
};

struct InstructionItem {
  std::string mnemonic;  // ASCII upper case
  std::vector<AsmOperand> operands;
  size_t offset = 0;
  size_t length = 0;  // bytes from the mnemonic to the end of the last operand
  bool operator==(const InstructionItem&) const = default;
};

using AsmItem = std::variant<LabelItem, InstructionItem>;

}  // namespace vuvid
