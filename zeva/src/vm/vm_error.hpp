#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vm/model.hpp"

namespace zeva {

// Failure of a run. One struct for the whole catalogue: `kind` says which
// fields are meaningful, and `structured()` prints exactly those, in order.
struct VmError {
  enum class Kind : uint8_t {
    StackUnderflow,
    StackOverflow,
    RegisterType,
    UnsetRegister,
    DivisionByZero,
    ArithmeticOverflow,
    IndexOutOfBounds,
    NoActiveLoop,
    BadJumpTarget,
    InvalidLabel,
    BadOpcode,
    TruncatedInstruction,
    CallDataIndex,
    OutputIndex,
    SizeMismatch,
    VecLengthMismatch,
    StepLimitExceeded,
    MemoryLimitExceeded,
    InvalidShift,
    InvalidGridDimensions,
    InvalidIntegerK,
    SampleOutOfDomain,
    UnmatchedLoop,
    InvalidAllocation,
    LoopStackOverflow,
    // Not run failures of a program: the host ran out of memory while the budget
    // still allowed the work, or a broken internal invariant. The binding raises
    // MemoryError and its internal error for these, never RuntimeError.
    HostOutOfMemory,
    Internal,
  };

  Kind kind = Kind::StackUnderflow;
  // Optional only for ArithmeticOverflow and StepLimitExceeded; every other
  // kind with a pos always sets it.
  std::optional<uint64_t> pos;
  uint8_t reg = 0;
  uint8_t byte = 0;
  uint16_t label = 0;
  uint64_t target = 0;
  uint64_t len = 0;
  uint64_t model_size = 0;
  uint64_t sample_len = 0;
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t requested = 0;
  uint64_t used = 0;
  uint64_t limit = 0;
  uint64_t sample_index = 0;  // the index of SampleOutOfDomain
  int64_t index = 0;          // vector, calldata and output slot indices
  int64_t amount = 0;
  int64_t rows = 0;
  int64_t cols = 0;
  int64_t k = 0;
  int64_t value = 0;
  int64_t size = 0;
  // Static texts only: kind names and vector roles.
  std::string_view expected;
  std::string_view got;
  std::string_view what;
  std::string_view other;
  Domain domain;

  std::string_view name() const;
  std::string structured() const;
  bool operator==(const VmError&) const = default;

  static VmError at(Kind kind, uint64_t pos) {
    VmError e;
    e.kind = kind;
    e.pos = pos;
    return e;
  }
  static VmError stack_underflow(uint64_t pos) { return at(Kind::StackUnderflow, pos); }
  static VmError stack_overflow(uint64_t pos) { return at(Kind::StackOverflow, pos); }
  static VmError register_type(uint8_t reg, std::string_view expected, std::string_view got) {
    VmError e;
    e.kind = Kind::RegisterType;
    e.reg = reg;
    e.expected = expected;
    e.got = got;
    return e;
  }
  static VmError unset_register(uint64_t pos, uint8_t reg) {
    VmError e = at(Kind::UnsetRegister, pos);
    e.reg = reg;
    return e;
  }
  static VmError division_by_zero(uint64_t pos) { return at(Kind::DivisionByZero, pos); }
  static VmError arithmetic_overflow(std::optional<uint64_t> pos) {
    VmError e;
    e.kind = Kind::ArithmeticOverflow;
    e.pos = pos;
    return e;
  }
  static VmError index_out_of_bounds(uint64_t pos, int64_t index, uint64_t len) {
    VmError e = at(Kind::IndexOutOfBounds, pos);
    e.index = index;
    e.len = len;
    return e;
  }
  static VmError no_active_loop(uint64_t pos) { return at(Kind::NoActiveLoop, pos); }
  static VmError bad_jump_target(uint64_t pos, uint64_t target) {
    VmError e = at(Kind::BadJumpTarget, pos);
    e.target = target;
    return e;
  }
  static VmError invalid_label(uint64_t pos, uint16_t label) {
    VmError e = at(Kind::InvalidLabel, pos);
    e.label = label;
    return e;
  }
  static VmError bad_opcode(uint64_t pos, uint8_t byte) {
    VmError e = at(Kind::BadOpcode, pos);
    e.byte = byte;
    return e;
  }
  static VmError truncated_instruction(uint64_t pos) { return at(Kind::TruncatedInstruction, pos); }
  static VmError call_data_index(int64_t index, uint64_t len) {
    VmError e;
    e.kind = Kind::CallDataIndex;
    e.index = index;
    e.len = len;
    return e;
  }
  static VmError output_index(int64_t index, uint64_t len) {
    VmError e;
    e.kind = Kind::OutputIndex;
    e.index = index;
    e.len = len;
    return e;
  }
  static VmError size_mismatch(uint64_t model_size, uint64_t sample_len) {
    VmError e;
    e.kind = Kind::SizeMismatch;
    e.model_size = model_size;
    e.sample_len = sample_len;
    return e;
  }
  static VmError vec_length_mismatch(std::string_view what, uint64_t a, std::string_view other, uint64_t b) {
    VmError e;
    e.kind = Kind::VecLengthMismatch;
    e.what = what;
    e.a = a;
    e.other = other;
    e.b = b;
    return e;
  }
  static VmError step_limit_exceeded(std::optional<uint64_t> pos, uint64_t requested, uint64_t used, uint64_t limit) {
    VmError e;
    e.kind = Kind::StepLimitExceeded;
    e.pos = pos;
    e.requested = requested;
    e.used = used;
    e.limit = limit;
    return e;
  }
  static VmError memory_limit_exceeded(uint64_t pos, uint64_t requested, uint64_t used, uint64_t limit) {
    VmError e = at(Kind::MemoryLimitExceeded, pos);
    e.requested = requested;
    e.used = used;
    e.limit = limit;
    return e;
  }
  static VmError invalid_shift(uint64_t pos, int64_t amount) {
    VmError e = at(Kind::InvalidShift, pos);
    e.amount = amount;
    return e;
  }
  static VmError invalid_grid_dimensions(uint64_t pos, int64_t rows, int64_t cols) {
    VmError e = at(Kind::InvalidGridDimensions, pos);
    e.rows = rows;
    e.cols = cols;
    return e;
  }
  static VmError invalid_integer_k(uint64_t pos, int64_t k) {
    VmError e = at(Kind::InvalidIntegerK, pos);
    e.k = k;
    return e;
  }
  static VmError sample_out_of_domain(uint64_t pos, uint64_t index, int64_t value, Domain domain) {
    VmError e = at(Kind::SampleOutOfDomain, pos);
    e.sample_index = index;
    e.value = value;
    e.domain = domain;
    return e;
  }
  static VmError unmatched_loop(uint64_t pos) { return at(Kind::UnmatchedLoop, pos); }
  static VmError invalid_allocation(uint64_t pos, int64_t size) {
    VmError e = at(Kind::InvalidAllocation, pos);
    e.size = size;
    return e;
  }
  static VmError loop_stack_overflow(uint64_t pos) { return at(Kind::LoopStackOverflow, pos); }
  static VmError host_out_of_memory(uint64_t pos) { return at(Kind::HostOutOfMemory, pos); }
  // `why` must be a static text.
  static VmError internal(uint64_t pos, std::string_view why) {
    VmError e = at(Kind::Internal, pos);
    e.what = why;
    return e;
  }
  bool is_program_failure() const { return kind < Kind::HostOutOfMemory; }

  // A model operation's failure, placed at the opcode that called it.
  static VmError from_model(const ModelError& m, uint64_t pos) {
    if (m.kind == ModelError::Kind::SizeMismatch) return size_mismatch(m.model_size, m.sample_len);
    return arithmetic_overflow(pos);
  }
};

// A handler's verdict when it does not fail. EnterLoop hands its frame over in
// `Vm::entering` so that a Flow stays a trivially copyable pair of words.
struct Flow {
  enum class Kind : uint8_t { Continue, Jump, JumpAbs, Halt, EnterLoop, SkipLoop };
  Kind kind = Kind::Continue;
  uint64_t arg = 0;  // Jump: label index; JumpAbs: byte offset

  static constexpr Flow next() { return {}; }
  static constexpr Flow jump(uint16_t label) { return {Kind::Jump, label}; }
  static constexpr Flow jump_abs(uint64_t offset) { return {Kind::JumpAbs, offset}; }
  static constexpr Flow halt() { return {Kind::Halt, 0}; }
  static constexpr Flow enter_loop() { return {Kind::EnterLoop, 0}; }
  static constexpr Flow skip_loop() { return {Kind::SkipLoop, 0}; }
};

using HandlerResult = std::expected<Flow, VmError>;

}  // namespace zeva
