#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "verifier/cfg.hpp"
#include "verifier/depth_solver.hpp"
#include "verifier/stack_depth.hpp"

namespace zeva {

// How a loop's code range [body, exit) meets the rest of the graph.
struct LoopRange {
  bool closed_in = false;   // every edge entering the range from outside goes to `body`
  bool closed_out = false;  // every edge leaving the range goes to `exit`
};

std::vector<LoopRange> loop_ranges(const ControlFlowGraph& cfg);

// How many loops the check settled from the program depths (`agreeing`: no
// disagreeing edge reachable from the body; `walked_back`: an agreeing path
// from the body back to it; `from_bodies`: either of these on the depths of
// the code the loop bodies reach; `cleared_header`: the walk meets the
// header, which clears the stack; `read_off`: a range closed to outside
// entries), and how many it had to propagate on their own.
struct LoopCheckStats {
  uint64_t agreeing = 0;
  uint64_t walked_back = 0;
  uint64_t from_bodies = 0;
  uint64_t without_side_entries = 0;  // walked back with side entries into loops left out
  uint64_t cleared_header = 0;  // the header clears the stack and the body's walk comes back to it
  uint64_t same_height = 0;     // walked back, or its clearing header met, on the depths from all bodies of its height
  uint64_t read_off = 0;
  uint64_t propagated = 0;
};

// Nodes from which some reached block can be left along an edge whose target
// entry depth differs from that block's exit depth.
std::vector<uint8_t> reaching_disagreement(const ControlFlowGraph& cfg, const BlockDepths& depths);

// The first loop whose body, propagated alone from the depth at its start,
// comes back to that start with another known depth.
std::expected<void, VerifyError> check_loop_balance(const ControlFlowGraph& cfg, const BlockDepths& depths,
                                                    DepthSolver& solver, LoopCheckStats* stats = nullptr);

}  // namespace zeva
