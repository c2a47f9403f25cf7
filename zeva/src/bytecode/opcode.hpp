/*
 * Generates the opcode set from the X-macro list in opcodes.def. Each ZEVA_OP entry becomes an
 * Opcode enumerator, adds one to OPCODE_COUNT, and fills one OpInfo row, all in the same order, so
 * an enumerator's value is its row index in OP_INFO. Each row's operand layout decides its operand
 * byte count, register count and operand kind, which decoding, encoding and the listing read
 * through info(). OP_BY_BYTE inverts the table from encoded byte to row so decoding can reject
 * bytes that are not opcodes. Every table is constexpr and built at compile time.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zeva {

enum class Opcode : uint8_t {
#define ZEVA_OP(name, ...) name,
#include "bytecode/opcodes.def"
#undef ZEVA_OP
};

// Each entry expands to "+1", so the value is the number of entries. The static_assert below stops
// the build if the list changes size.
inline constexpr int OPCODE_COUNT = 0
#define ZEVA_OP(...) +1
#include "bytecode/opcodes.def"
#undef ZEVA_OP
    ;
static_assert(OPCODE_COUNT == 93);

// Operand bytes that follow the opcode byte.
enum class OperandLayout : uint8_t {
  None,
  Reg1,
  Reg2,
  Reg3,
  Label1,
  Label2,
  Imm1,
  Imm2,
  Imm3,
  Imm4,
  Imm5,
  Imm6,
  Imm7,
  Imm8
};

enum class OperandKind : uint8_t { Reg, LabelShort, LabelLong, Imm };

// What a register operand must hold when the instruction reads it.
enum class Req : uint8_t { None, Any, Int, VecInt, Vec, Model, Sample, ModelOrSample };

// What the first register operand receives when the instruction writes it.
enum class Wr : uint8_t { None, Int, Unconstrained, Unset, Model, Sample, VecInt, VecTnmx };

// Must fit in int8_t, because it is stored in the stack_effect field.
inline constexpr int STACK_CLEAR = 127;

// One row per opcode. The kinds and reads arrays apply per operand position, up to operand_count.
struct OpInfo {
  Opcode op;
  uint8_t byte;
  std::string_view mnemonic;
  OperandLayout layout;
  uint8_t operand_bytes;
  uint8_t operand_count;
  std::array<OperandKind, 3> kinds;
  int8_t stack_effect;  // STACK_CLEAR for SCLR
  std::array<Req, 3> reads;
  Wr writes;
};

namespace detail {

constexpr uint8_t layout_bytes(OperandLayout l) {
  switch (l) {
    case OperandLayout::None: return 0;
    case OperandLayout::Reg1: return 1;
    case OperandLayout::Reg2: return 2;
    case OperandLayout::Reg3: return 3;
    case OperandLayout::Label1: return 1;
    case OperandLayout::Label2: return 2;
    // Imm1..Imm8 are declared consecutively, so Imm3 maps to 3 bytes and Imm8 to 8.
    default: return static_cast<uint8_t>(static_cast<int>(l) - static_cast<int>(OperandLayout::Imm1) + 1);
  }
}

// Reg1, both Label layouts and every Imm layout have exactly one operand.
constexpr uint8_t layout_count(OperandLayout l) {
  switch (l) {
    case OperandLayout::None: return 0;
    case OperandLayout::Reg2: return 2;
    case OperandLayout::Reg3: return 3;
    default: return 1;
  }
}

constexpr OperandKind layout_kind(OperandLayout l) {
  switch (l) {
    case OperandLayout::Label1: return OperandKind::LabelShort;
    case OperandLayout::Label2: return OperandKind::LabelLong;
    // None maps to Reg only so the function returns a value. Its operand_count is 0, so no kind is
    // ever read.
    case OperandLayout::None:
    case OperandLayout::Reg1:
    case OperandLayout::Reg2:
    case OperandLayout::Reg3: return OperandKind::Reg;
    default: return OperandKind::Imm;
  }
}

}  // namespace detail

// Rows are filled in opcodes.def order, the same order as the enumerators, which info() relies on.
inline constexpr std::array<OpInfo, OPCODE_COUNT> OP_INFO = [] {
  std::array<OpInfo, OPCODE_COUNT> t{};
  int i = 0;
  // This local name is in scope where each entry expands, so an entry's stack argument can use
  // ZEVA_CLEAR. The void cast below keeps it from being reported as unused.
  constexpr int ZEVA_CLEAR = STACK_CLEAR;
// The mnemonic is the stringized enumerator name. All three operand kinds copy the layout's kind,
// and operand_bytes and operand_count come from the layout helpers.
#define ZEVA_OP(name, byte, layout, stack, r1, r2, r3, wr, ...) \
  {                                                             \
    constexpr auto l = OperandLayout::layout;                   \
    const auto k = detail::layout_kind(l);                      \
    t[i] = OpInfo{Opcode::name,                                 \
                  byte,                                         \
                  #name,                                        \
                  l,                                            \
                  detail::layout_bytes(l),                      \
                  detail::layout_count(l),                      \
                  {k, k, k},                                    \
                  static_cast<int8_t>(stack),                   \
                  {Req::r1, Req::r2, Req::r3},                  \
                  Wr::wr};                                      \
    ++i;                                                        \
  }
#include "bytecode/opcodes.def"
#undef ZEVA_OP
  (void)ZEVA_CLEAR;
  return t;
}();

// Index by byte value; OPCODE_COUNT marks bytes that are not opcodes.
inline constexpr std::array<uint8_t, 256> OP_BY_BYTE = [] {
  std::array<uint8_t, 256> t{};
  // Bytes that no entry claims keep OPCODE_COUNT, which is never a valid row index.
  t.fill(OPCODE_COUNT);
  for (int i = 0; i < OPCODE_COUNT; ++i) t[OP_INFO[i].byte] = static_cast<uint8_t>(i);
  return t;
}();

// Indexes by enumerator value, which works because OP_INFO rows follow enumerator order.
constexpr const OpInfo& info(Opcode op) { return OP_INFO[static_cast<size_t>(op)]; }
constexpr uint8_t opcode_byte(Opcode op) { return info(op).byte; }
constexpr std::string_view mnemonic(Opcode op) { return info(op).mnemonic; }
constexpr uint8_t operand_bytes(Opcode op) { return info(op).operand_bytes; }
// The ordinal in declaration order, used for arithmetic over consecutive opcodes such as the PUSH
// family.
constexpr size_t order(Opcode op) { return static_cast<size_t>(op); }

constexpr bool is_opcode_byte(uint8_t byte) { return OP_BY_BYTE[byte] != OPCODE_COUNT; }

// The cast is valid because OP_BY_BYTE holds row indices, and row indices equal enumerator values.
constexpr std::optional<Opcode> opcode_from_byte(uint8_t byte) {
  if (!is_opcode_byte(byte)) return std::nullopt;
  return static_cast<Opcode>(OP_BY_BYTE[byte]);
}

// Case-sensitive lookup of an upper-case mnemonic.
std::optional<Opcode> opcode_from_mnemonic(std::string_view upper);

}  // namespace zeva
