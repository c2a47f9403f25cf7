#pragma once

#include <cstdint>
#include <vector>

#include "verifier/cfg.hpp"

namespace zeva {

// Strongly connected component of every node (by node index); two nodes share
// a number exactly when each reaches the other.
std::vector<uint32_t> strong_components(const ControlFlowGraph& cfg);

}  // namespace zeva
