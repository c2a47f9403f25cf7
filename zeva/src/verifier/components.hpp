#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "verifier/cfg.hpp"

namespace zeva {

// Strongly connected components of the part of a graph reached from given
// roots along accepted edges. The scratch space is kept between runs and
// cleared only where a run went, so a run costs what it reaches.
class ComponentFinder {
 public:
  using Follow = std::function<bool(uint32_t from, uint32_t to)>;

  explicit ComponentFinder(const ControlFlowGraph& cfg);

  // Roots already reached by an earlier root of the same run are passed over.
  // An empty `follow` accepts every edge.
  void run(std::span<const uint32_t> roots, const Follow& follow);

  // Components of the last run, each closed only after every component it
  // reaches (sinks first), so walking them backwards is a topological order.
  size_t count() const { return starts_.size() - 1; }
  std::span<const uint32_t> component(size_t c) const {
    return std::span(nodes_).subspan(starts_[c], starts_[c + 1] - starts_[c]);
  }
  // Depth-first finishing number in the last run: inside a component, a
  // higher number comes first in reverse post-order.
  uint32_t finish(uint32_t node) const { return finish_[node]; }

 private:
  const ControlFlowGraph& cfg_;
  std::vector<uint32_t> order_, low_, finish_;
  std::vector<uint8_t> on_open_;
  struct Frame {
    uint32_t node;
    uint32_t next_edge;
  };
  std::vector<Frame> frames_;
  std::vector<uint32_t> open_;  // nodes whose component is not closed yet
  std::vector<uint32_t> nodes_;   // grouped by component
  std::vector<uint32_t> starts_;  // component c is nodes_[starts_[c], starts_[c + 1])
};

// Dominators of the nodes reached from `root` in a graph given by adjacency
// arrays (the edges of v go to to[first[v]] .. to[first[v + 1] - 1]), by the
// simple Lengauer-Tarjan algorithm: near-linear, O(m log n) at worst.
class DominatorTree {
 public:
  DominatorTree(uint32_t root, std::span<const uint32_t> first, std::span<const uint32_t> to);

  bool reached(uint32_t v) const { return enter_[v] != ControlFlowGraph::NONE; }
  // Every path from the root to `b` passes through `a` (`a` == `b` included);
  // both must be reached.
  bool dominates(uint32_t a, uint32_t b) const { return enter_[a] <= enter_[b] && leave_[b] <= leave_[a]; }

 private:
  std::vector<uint32_t> enter_, leave_;  // tree walk numbers
};

// Strongly connected component of every node (by node index); two nodes share
// a number exactly when each reaches the other.
std::vector<uint32_t> strong_components(const ControlFlowGraph& cfg);

}  // namespace zeva
