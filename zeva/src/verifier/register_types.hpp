#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "bytecode/instruction.hpp"
#include "bytecode/program.hpp"
#include "verifier/cfg.hpp"
#include "verifier/verify_error.hpp"

namespace zeva {

// Each value is the set of kinds a register may hold, one bit per kind, so a
// join is mostly a union; Unset has a bit of its own.
enum class RegType : uint8_t {
  Unconstrained = 0x00,
  Int = 0x01,
  VecInt = 0x02,
  VecTnmx = 0x04,
  AnyVec = 0x06,
  Model = 0x08,
  Sample = 0x10,
  ModelOrSample = 0x18,
  Conflicting = 0x1F,
  Unset = 0x20,
};
inline constexpr std::array<RegType, 10> ALL_REG_TYPES = {
    RegType::Unset,  RegType::Int,    RegType::VecInt,        RegType::VecTnmx,     RegType::Model,
    RegType::Sample, RegType::AnyVec, RegType::ModelOrSample, RegType::Conflicting, RegType::Unconstrained,
};

// Not associative: callers fold in a fixed order.
RegType join(RegType a, RegType b);
std::string_view type_name(RegType t);
std::string_view requirement_name(Req r);
bool accepts(Req r, RegType t);

struct RegRead {
  uint8_t reg;
  Req req;
};
struct RegReads {
  std::array<RegRead, 3> items{};
  uint8_t count = 0;
};
struct RegWrite {
  uint8_t reg;
  RegType value;
};

RegReads reads(const Instruction& ins);
std::optional<RegWrite> write_of(const Instruction& ins);

using RegState = std::array<RegType, 256>;

std::expected<void, VerifyError> check_reads(const Instruction& ins, uint64_t pc, const RegState& state);

// The join is not monotone, so on some graphs the type-state fixpoint would
// never settle. Once the stored exit state of a node on a cycle has changed
// TYPE_STATE_WATCH_AFTER times, each of its registers may change
// TYPE_STATE_CHANGE_LIMIT more times and is then pinned to Unconstrained.
// Programs whose fixpoint settles need a handful of changes per register on a
// cycle; nodes on no cycle only follow their predecessors, however many
// passes that takes, and are never pinned.
inline constexpr int TYPE_STATE_WATCH_AFTER = 16;
inline constexpr int TYPE_STATE_CHANGE_LIMIT = 64;

// Entry state of every node (by node index) once the type-state fixpoint has settled.
std::vector<RegState> register_entry_states(const Program& program, const ControlFlowGraph& cfg);

std::expected<void, VerifyError> check_register_types(const Program& program, const ControlFlowGraph& cfg);
std::expected<void, VerifyError> check_definite_writes(const Program& program, const ControlFlowGraph& cfg);

}  // namespace zeva
