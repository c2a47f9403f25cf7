#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "verifier/cfg.hpp"
#include "verifier/depth_solver.hpp"
#include "verifier/stack_depth.hpp"

namespace zeva {

// Per loop: whether its code range [body, exit) is sealed, i.e. the only edges
// into the range from outside go to `body` and the only edges leaving it go
// to `exit`.
std::vector<bool> sealed_loops(const ControlFlowGraph& cfg);

// The first loop whose body, propagated alone from the depth at its start,
// comes back to that start with another known depth.
std::expected<void, VerifyError> check_loop_balance(const ControlFlowGraph& cfg, const BlockDepths& depths,
                                                    DepthSolver& solver);

}  // namespace zeva
