#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bytecode/opcode.hpp"

namespace zeva {

// Decoded instruction. `regs` holds register operands in operand order,
// `label` the jump operand, `imm` the push immediate.
struct Instruction {
  Opcode op = Opcode::NOP;
  std::array<uint8_t, 3> regs{};
  uint16_t label = 0;
  int64_t imm = 0;

  uint8_t length() const { return static_cast<uint8_t>(1 + operand_bytes(op)); }
  uint8_t reg() const { return regs[0]; }
  bool operator==(const Instruction&) const = default;
};

struct InstructionDecodeError {
  enum class Kind : uint8_t { EmptyInput, UnknownOpcode, TruncatedOperand };
  Kind kind;
  uint8_t byte = 0;  // UnknownOpcode: the byte; TruncatedOperand: the opcode byte
  size_t needed = 0;
  size_t available = 0;

  std::string structured() const;
  bool operator==(const InstructionDecodeError&) const = default;
};

struct Decoded {
  Instruction instruction;
  size_t length;
};

std::expected<Decoded, InstructionDecodeError> decode_instruction(std::span<const uint8_t> bytes);

// Appends the encoding of `ins` (opcode byte, then its operand bytes).
void encode_instruction(const Instruction& ins, std::vector<uint8_t>& out);

using LabelMap = std::unordered_map<size_t, std::string>;

// "." + i for the byte offset of the i-th target.
LabelMap label_map_from_targets(std::span<const size_t> targets);

struct WalkItem {
  enum class Kind : uint8_t { End, Decoded, Undecodable };
  Kind kind = Kind::End;
  size_t pc = 0;
  Instruction instruction{};         // Decoded
  std::optional<std::string> label;  // Decoded, when the walker has a map entry
  uint8_t byte = 0;                  // Undecodable
  bool truncated = false;            // Undecodable
};

class InstructionWalker {
 public:
  explicit InstructionWalker(std::span<const uint8_t> code, const LabelMap* labels = nullptr)
      : code_(code), labels_(labels) {}

  WalkItem next();
  size_t position() const { return pos_; }

 private:
  std::span<const uint8_t> code_;
  const LabelMap* labels_;
  size_t pos_ = 0;
};

size_t count_instructions(std::span<const uint8_t> code);

}  // namespace zeva
