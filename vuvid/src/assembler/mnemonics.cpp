/*
 * Builds a MnemonicSpec for a table mnemonic from the opcode's info and the operand names listed
 * in opcodes.def.
 */
#include "assembler/mnemonics.hpp"

namespace vuvid {

namespace {

constexpr std::array<std::string_view, zeva::OPCODE_COUNT> OPERAND_NAMES = {
#define ZEVA_OP(name, byte, layout, stack, r1, r2, r3, wr, names, ...) names,
#include "bytecode/opcodes.def"
#undef ZEVA_OP
};

// Splits on single spaces into at most three names, dropping extra words and leaving missing slots
// empty; "a b" gives {a, b, ""}.
constexpr std::array<std::string_view, 3> split_names(std::string_view s) {
  std::array<std::string_view, 3> out{};
  size_t i = 0;
  while (!s.empty() && i < out.size()) {
    const size_t sp = s.find(' ');
    out[i++] = s.substr(0, sp);
    s = sp == std::string_view::npos ? std::string_view{} : s.substr(sp + 1);
  }
  return out;
}

}  // namespace

std::optional<MnemonicSpec> lookup_mnemonic(std::string_view upper) {
  const auto op = zeva::opcode_from_mnemonic(upper);
  if (!op) return std::nullopt;
  const zeva::OpInfo& oi = zeva::info(*op);
  // Every layout ordered at or after Imm1 counts as reserved.
  const bool reserved = oi.layout >= zeva::OperandLayout::Imm1;
  return MnemonicSpec{*op, oi.operand_count, split_names(OPERAND_NAMES[zeva::order(*op)]), reserved};
}

}  // namespace vuvid
