/*
 * Computes the operand-stack depth at the entry and exit of every graph node. It rejects
 * underflow, excess depth, unbalanced loops and join points whose incoming depths differ.
 * block_depths seeds the solver at node 0 with depth 0, reads every exit from it and rebuilds each
 * entry by joining predecessor exits. check_stack_depth then runs the loop-balance check, the
 * join-point check and the per-node bounds, in that order.
 */
#include "verifier/stack_depth.hpp"

#include <algorithm>
#include <numeric>

#include "verifier/depth_solver.hpp"
#include "verifier/loop_balance.hpp"

namespace zeva {

// Unreached is the identity and Underflow absorbs everything else. Two Known depths give the
// smaller, e.g. 3 and 5 give 3, so differing depths are only caught by check_join_points.
Depth join(Depth a, Depth b) {
  if (a.kind == Depth::Kind::Unreached) return b;
  if (b.kind == Depth::Kind::Unreached) return a;
  if (a.kind == Depth::Kind::Underflow || b.kind == Depth::Kind::Underflow) return Depth::underflow();
  return Depth::known(std::min(a.n, b.n));
}

Depth transfer(Depth d, const BlockSummary* s) {
  if (d.kind != Depth::Kind::Known || s == nullptr) return d;
  if (d.n < s->need) return Depth::underflow();
  switch (s->kind) {
    case SummaryKind::Underflows: return Depth::underflow();
    case SummaryKind::Cleared: return Depth::known(s->exit_depth);
    case SummaryKind::Relative: break;
  }
  // E.g. depth 4 with need 2 gives 7 for delta +3 and 2 for delta -2. A sum past UINT64_MAX
  // saturates rather than wrapping.
  if (s->delta >= 0) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(d.n, static_cast<uint64_t>(s->delta), &sum)) sum = UINT64_MAX;
    return Depth::known(sum);
  }
  // n >= need >= -delta, so this never goes below zero.
  return Depth::known(d.n - static_cast<uint64_t>(-static_cast<int64_t>(s->delta)));
}

namespace {

Depth entry_depth(const ControlFlowGraph& cfg, const std::vector<Depth>& exits, uint32_t b) {
  if (b == 0) return Depth::known(0);  // node 0 is the entry
  Depth d = Depth::unreached();
  for (uint32_t p : cfg.pred(b)) d = join(d, exits[p]);
  return d;
}

std::expected<void, VerifyError> check_join_points(const ControlFlowGraph& cfg, const BlockDepths& depths) {
  std::vector<uint32_t> order(cfg.node_count());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return cfg.nodes[a] < cfg.nodes[b]; });
  for (uint32_t b : order) {
    const auto preds = cfg.pred(b);
    // Only nodes with two or more incoming paths matter, and the program start counts as one path
    // at depth 0 for node 0. The first Known predecessor exit is the reference, and every later
    // Known exit must match it. Underflow exits are left to check_bounds.
    if (preds.size() + (b == 0 ? 1 : 0) < 2) continue;
    if (depths.entry[b].kind == Depth::Kind::Unreached) continue;
    size_t first = 0;
    uint64_t reference = 0;
    if (b != 0) {
      while (first < preds.size() && depths.exit[preds[first]].kind != Depth::Kind::Known) ++first;
      if (first == preds.size()) continue;
      reference = depths.exit[preds[first]].n;
      ++first;
    }
    for (size_t i = first; i < preds.size(); ++i) {
      const Depth e = depths.exit[preds[i]];
      if (e.kind == Depth::Kind::Known && e.n != reference)
        return std::unexpected(VerifyError::stack_depth_mismatch(cfg.nodes[b], reference, e.n));
    }
  }
  return {};
}

std::expected<void, VerifyError> check_bounds(uint64_t pc, Depth d) {
  if (d.kind == Depth::Kind::Underflow) return std::unexpected(VerifyError::stack_underflow(pc));
  // Depths up to MAX_SAFE_DEPTH pass, so 8193 is the smallest depth reported.
  if (d.kind == Depth::Kind::Known && d.n > MAX_SAFE_DEPTH)
    return std::unexpected(VerifyError::stack_overflow_risk(pc, d.n));
  return {};
}

}  // namespace

BlockDepths block_depths(const ControlFlowGraph& cfg, DepthSolver& solver) {
  const size_t n = cfg.node_count();
  BlockDepths out;
  if (n == 0) return out;
  solver.solve(0, Depth::known(0));  // node 0 is the entry
  out.exit.reserve(n);
  for (uint32_t b = 0; b < n; ++b) out.exit.push_back(solver.exit(b));
  out.entry.reserve(n);
  for (uint32_t b = 0; b < n; ++b) out.entry.push_back(entry_depth(cfg, out.exit, b));
  return out;
}

BlockDepths block_depths(const ControlFlowGraph& cfg) {
  DepthSolver solver(cfg);
  return block_depths(cfg, solver);
}

std::expected<void, VerifyError> check_stack_depth(const ControlFlowGraph& cfg, uint64_t* visits) {
  DepthSolver solver(cfg);
  const BlockDepths depths = block_depths(cfg, solver);
  // visits is filled before the loop-balance result is acted on, so it is reported even when that
  // check fails.
  auto balanced = check_loop_balance(cfg, depths, solver);
  if (visits != nullptr) *visits = solver.visits();
  if (!balanced) return balanced;
  if (auto r = check_join_points(cfg, depths); !r) return r;
  for (uint32_t b = 0; b < cfg.node_count(); ++b) {
    if (depths.entry[b].kind == Depth::Kind::Unreached) continue;
    if (auto r = check_bounds(cfg.nodes[b], depths.entry[b]); !r) return r;
    if (auto r = check_bounds(cfg.nodes[b], depths.exit[b]); !r) return r;
  }
  return {};
}

}  // namespace zeva
