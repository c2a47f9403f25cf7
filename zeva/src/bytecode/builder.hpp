#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "bytecode/instruction.hpp"
#include "bytecode/program.hpp"

namespace zeva {

struct BuildError {
  enum class Kind : uint8_t {
    TooManyTargets,
    UndefinedLabel,
    UnusedLabel,
    FixupOutOfBounds,
    DuplicateLabel,
    ForeignLabel
  };
  Kind kind;
  // TooManyTargets: placed label count; FixupOutOfBounds: site; the others: label index.
  uint64_t value = 0;
  uint64_t code_length = 0;  // FixupOutOfBounds only

  bool operator==(const BuildError&) const = default;
};

inline constexpr size_t MAX_TARGETS = 65536;

// Emits instructions with symbolic jumps. Jump operands are TARGET numbers,
// so narrowing a jump moves code without invalidating any other jump.
class Builder {
 public:
  size_t new_label();
  std::expected<void, BuildError> place(size_t label);
  void jump(bool conditional, size_t label);
  void push_int(int64_t value);
  void emit(const Instruction& ins) { encode_instruction(ins, code_); }

  size_t code_size() const { return code_.size(); }
  std::expected<Program, BuildError> finish() &&;

 private:
  struct LabelSlot {
    bool placed = false;
    size_t position = 0;
  };
  struct Fixup {
    size_t site;
    size_t label;
    bool conditional;
  };

  std::vector<uint8_t> code_;
  std::vector<LabelSlot> labels_;
  std::vector<Fixup> fixups_;
};

// Smallest n in 1..8 whose signed n-byte range holds `value`.
int push_width(int64_t value);

}  // namespace zeva
