#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "verifier/cfg.hpp"
#include "verifier/verify_error.hpp"

namespace zeva {

struct Depth {
  enum class Kind : uint8_t { Unreached, Known, Underflow };
  Kind kind = Kind::Unreached;
  uint64_t n = 0;  // Known only; zero otherwise

  static Depth unreached() { return {}; }
  static Depth known(uint64_t n) { return {Kind::Known, n}; }
  static Depth underflow() { return {Kind::Underflow, 0}; }
  bool operator==(const Depth&) const = default;
};

inline constexpr uint64_t MAX_SAFE_DEPTH = 8192;

Depth join(Depth a, Depth b);
// `summary` may be null: a block without a summary leaves the depth unchanged.
Depth transfer(Depth d, const BlockSummary* summary);

struct BlockDepths {
  std::vector<Depth> entry;  // by node index
  std::vector<Depth> exit;
};

class DepthSolver;

BlockDepths block_depths(const ControlFlowGraph& cfg);
BlockDepths block_depths(const ControlFlowGraph& cfg, DepthSolver& solver);
// `visits`, when given, receives the number of block evaluations the depth
// fixpoints made (a measure of work for tests).
std::expected<void, VerifyError> check_stack_depth(const ControlFlowGraph& cfg, uint64_t* visits = nullptr);

}  // namespace zeva
