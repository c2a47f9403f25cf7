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

enum class RegType : uint8_t {
  Unset,
  Int,
  VecInt,
  VecTnmx,
  Model,
  Sample,
  ModelOrSample,
  AnyVec,
  Conflicting,
  Unconstrained,
};
inline constexpr int REG_TYPE_COUNT = 10;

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

// A stored exit value of one register at one node may change this many times
// before the type-state fixpoint pins it to Unconstrained; the join is not
// monotone, so without the bound some graphs never settle.
inline constexpr int TYPE_STATE_CHANGE_LIMIT = 64;

// Entry state of every node (by node index) once the type-state fixpoint has settled.
std::vector<RegState> register_entry_states(const Program& program, const ControlFlowGraph& cfg);

std::expected<void, VerifyError> check_register_types(const Program& program, const ControlFlowGraph& cfg);
std::expected<void, VerifyError> check_definite_writes(const Program& program, const ControlFlowGraph& cfg);

}  // namespace zeva
