#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "verifier/cfg.hpp"
#include "verifier/components.hpp"
#include "verifier/stack_depth.hpp"

namespace zeva {

// Least fixpoint of the depth equations over the nodes reachable from one
// source: the source's entry depth is fixed, every other node's entry is the
// join of its predecessors' exits, and edges into `cut` are ignored.
//
// The fixpoint is unique, so any visiting order reaches it; what matters is
// the amount of work. The reached part is split into strongly connected
// components and solved one component at a time in topological order, so
// every entry into a component is final before the component is looked at:
// a block on no cycle is evaluated once, and lower depths arriving in many
// rounds cannot make the code after them be walked again each round.
//
// Inside a cyclic component a work list runs in reverse post-order. A cycle
// of relative blocks whose deltas sum below zero would lose a value per
// round until it underflows, so the solver keeps, for each relative block,
// the predecessor that last set its depth; a cycle among those links is such
// a cycle, and every block on it ends as Underflow in the fixpoint (a known
// depth cannot keep dropping around it). The links are checked once per as
// many updates as the component has nodes.
//
// Depths only rise along the join while solving, so each node's entry is
// kept as a running join fed by its predecessors as they change, and a visit
// costs the same however many predecessors the node has.
class DepthSolver {
 public:
  explicit DepthSolver(const ControlFlowGraph& cfg);

  void solve(uint32_t source, Depth at, uint32_t cut = ControlFlowGraph::NONE);
  // The same equations with no fixed source: each seeded node's entry also
  // joins its seed, and only the edges `keep` accepts are followed.
  using EdgeFilter = std::function<bool(uint32_t from, uint32_t to)>;
  void solve_seeded(std::span<const std::pair<uint32_t, Depth>> seeds, EdgeFilter keep);
  Depth exit(uint32_t node) const { return exit_[node]; }
  uint64_t visits() const { return visits_; }  // node evaluations, over every solve

 private:
  void reset();
  bool follows(uint32_t from, uint32_t to) const;
  void run(std::span<const uint32_t> roots);
  void solve_cyclic(std::span<const uint32_t> component);
  void visit(uint32_t node);
  void push_successors(uint32_t node);
  void enqueue(uint32_t node);
  void touch(uint32_t node);
  void break_decreasing_cycles(std::span<const uint32_t> component);
  void underflow_cycle(uint32_t start);

  const ControlFlowGraph& cfg_;
  ComponentFinder components_;
  uint32_t source_ = ControlFlowGraph::NONE;
  Depth at_;
  uint32_t cut_ = ControlFlowGraph::NONE;
  EdgeFilter keep_;
  std::vector<Depth> entry_;  // running join of the predecessors' exits
  std::vector<uint32_t> lowest_;  // predecessor that last lowered a known entry
  std::vector<Depth> exit_;
  std::vector<uint32_t> parent_;  // predecessor that set a relative block's known depth
  std::vector<uint64_t> component_of_;  // stamp of the component being solved
  uint64_t current_ = 0;
  std::vector<uint8_t> queued_;
  std::vector<uint8_t> touched_flag_;
  std::vector<uint32_t> touched_;
  std::vector<uint64_t> mark_;  // cycle search stamps
  uint64_t stamp_ = 0;
  std::vector<uint32_t> heap_;  // work list of the current component, by reverse post-order
  uint64_t visits_ = 0;
};

}  // namespace zeva
