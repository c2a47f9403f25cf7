/*
 * Describes one verification failure as a plain value: a kind, the byte offset where it was found,
 * and a few fields whose meaning depends on the kind. The static factories set the fields their
 * kind uses and leave the rest zero or empty, so the defaulted equality can compare whole errors.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zeva {

struct VerifyError {
  enum class Kind : uint8_t {
    UndefinedJumpTarget,
    NoActiveLoop,
    UnmatchedLoop,
    TruncatedInstruction,
    BadOpcode,
    ReadUnsetRegister,
    RegisterTypeMismatch,
    StackUnderflow,
    StackOverflowRisk,
    LoopStackImbalance,
    StackDepthMismatch,
  };
  // A default-constructed error therefore reads as UndefinedJumpTarget at pc 0.
  Kind kind = Kind::UndefinedJumpTarget;
  uint64_t pc = 0;
  // Field use by kind: label (UndefinedJumpTarget); a = target_count, open_loops,
  // depth, entry_depth or depth_a; b = exit_depth or depth_b; reg; opcode.
  uint16_t label = 0;
  uint8_t reg = 0;
  uint8_t opcode = 0;
  uint64_t a = 0;
  uint64_t b = 0;
  // These views own no text, so whatever they point to must outlive the error. Equality compares
  // their characters.
  std::string_view expected;  // static texts
  std::string_view got;

  std::string_view name() const;
  std::string display() const;
  bool operator==(const VerifyError&) const = default;

  static VerifyError make(Kind kind, uint64_t pc, uint64_t a = 0, uint64_t b = 0) {
    // Value-initialising zeroes every field, so fields a kind does not use stay zero, and two
    // errors of one kind compare equal when their used fields agree.
    VerifyError e{};
    e.kind = kind;
    e.pc = pc;
    e.a = a;
    e.b = b;
    return e;
  }
  static VerifyError undefined_jump_target(uint64_t pc, uint16_t label, uint64_t target_count) {
    VerifyError e = make(Kind::UndefinedJumpTarget, pc, target_count);
    e.label = label;
    return e;
  }
  static VerifyError no_active_loop(uint64_t pc) { return make(Kind::NoActiveLoop, pc); }
  static VerifyError unmatched_loop(uint64_t pc, uint64_t open) { return make(Kind::UnmatchedLoop, pc, open); }
  static VerifyError truncated_instruction(uint64_t pc) { return make(Kind::TruncatedInstruction, pc); }
  static VerifyError bad_opcode(uint64_t pc, uint8_t opcode) {
    VerifyError e = make(Kind::BadOpcode, pc);
    e.opcode = opcode;
    return e;
  }
  static VerifyError read_unset_register(uint64_t pc, uint8_t reg) {
    VerifyError e = make(Kind::ReadUnsetRegister, pc);
    e.reg = reg;
    return e;
  }
  // The register type check passes names from requirement_name and type_name here, which return
  // string literals.
  static VerifyError register_type_mismatch(uint64_t pc, uint8_t reg, std::string_view expected, std::string_view got) {
    VerifyError e = make(Kind::RegisterTypeMismatch, pc);
    e.reg = reg;
    e.expected = expected;
    e.got = got;
    return e;
  }
  static VerifyError stack_underflow(uint64_t pc) { return make(Kind::StackUnderflow, pc); }
  static VerifyError stack_overflow_risk(uint64_t pc, uint64_t depth) {
    return make(Kind::StackOverflowRisk, pc, depth);
  }
  static VerifyError loop_stack_imbalance(uint64_t pc, uint64_t entry, uint64_t exit) {
    return make(Kind::LoopStackImbalance, pc, entry, exit);
  }
  static VerifyError stack_depth_mismatch(uint64_t pc, uint64_t depth_a, uint64_t depth_b) {
    return make(Kind::StackDepthMismatch, pc, depth_a, depth_b);
  }
};

// "0x" and at least four lower-case hex digits.
std::string format_pc(uint64_t pc);

}  // namespace zeva
