#include "verifier/depth_solver.hpp"

namespace zeva {

namespace {

bool is_relative(const BlockSummary* s) { return s == nullptr || s->kind == SummaryKind::Relative; }

}  // namespace

DepthSolver::DepthSolver(const ControlFlowGraph& cfg)
    : cfg_(cfg),
      entry_(cfg.node_count()),
      lowest_(cfg.node_count(), ControlFlowGraph::NONE),
      exit_(cfg.node_count()),
      parent_(cfg.node_count(), ControlFlowGraph::NONE),
      queued_(cfg.node_count(), 0),
      touched_flag_(cfg.node_count(), 0),
      mark_(cfg.node_count(), 0) {}

void DepthSolver::reset() {
  for (uint32_t t : touched_) {
    entry_[t] = Depth::unreached();
    lowest_[t] = ControlFlowGraph::NONE;
    exit_[t] = Depth::unreached();
    parent_[t] = ControlFlowGraph::NONE;
    touched_flag_[t] = 0;
  }
  touched_.clear();
  queue_.clear();
  source_ = ControlFlowGraph::NONE;
  cut_ = ControlFlowGraph::NONE;
  keep_ = nullptr;
}

void DepthSolver::solve(uint32_t source, Depth at, uint32_t cut) {
  reset();
  source_ = source;
  at_ = at;
  cut_ = cut;
  if (source == cut) return;
  queue_.assign(1, source);
  queued_[source] = 1;
  run();
}

void DepthSolver::solve_seeded(std::span<const std::pair<uint32_t, Depth>> seeds, EdgeFilter keep) {
  reset();
  keep_ = std::move(keep);
  for (const auto& [node, depth] : seeds) {
    touch(node);
    entry_[node] = join(entry_[node], depth);
    if (queued_[node]) continue;
    queued_[node] = 1;
    queue_.push_back(node);
  }
  run();
}

void DepthSolver::run() {
  size_t updates = 0;
  while (!queue_.empty()) {
    const uint32_t b = queue_.front();
    queue_.pop_front();
    queued_[b] = 0;
    const Depth before = exit_[b];
    visit(b);
    if (exit_[b] == before) continue;
    push_successors(b);
    if (++updates >= touched_.size()) {
      updates = 0;
      break_decreasing_cycles();
    }
  }
}

void DepthSolver::touch(uint32_t b) {
  if (touched_flag_[b]) return;
  touched_flag_[b] = 1;
  touched_.push_back(b);
}

void DepthSolver::visit(uint32_t b) {
  ++visits_;
  touch(b);
  const BlockSummary* s = cfg_.node_summary(b);
  const Depth entry = b == source_ ? at_ : entry_[b];
  exit_[b] = transfer(entry, s);
  const bool linked = exit_[b].kind == Depth::Kind::Known && entry.kind == Depth::Kind::Known && is_relative(s);
  parent_[b] = linked && b != source_ ? lowest_[b] : ControlFlowGraph::NONE;
}

// The source's entry is fixed, so nothing feeds it.
void DepthSolver::push_successors(uint32_t b) {
  const Depth e = exit_[b];
  for (uint32_t s : cfg_.succ(b)) {
    if (s == cut_ || s == source_ || (keep_ && !keep_(b, s))) continue;
    touch(s);
    const Depth old = entry_[s];
    if (e.kind == Depth::Kind::Known && (old.kind == Depth::Kind::Unreached || e.n < old.n)) lowest_[s] = b;
    entry_[s] = join(old, e);
    if (queued_[s]) continue;
    queued_[s] = 1;
    queue_.push_back(s);
  }
}

// Each block has at most one link, so the links form a functional graph:
// walking them from every node finds each cycle once.
void DepthSolver::break_decreasing_cycles() {
  const uint64_t base = stamp_ + 1;
  for (size_t i = 0; i < touched_.size(); ++i) {
    const uint64_t walk = ++stamp_;
    uint32_t v = touched_[i];
    while (v != ControlFlowGraph::NONE && mark_[v] < base) {
      mark_[v] = walk;
      v = parent_[v];
    }
    if (v != ControlFlowGraph::NONE && mark_[v] == walk) underflow_cycle(v);
  }
}

void DepthSolver::underflow_cycle(uint32_t start) {
  int64_t sum = 0;
  uint32_t v = start;
  do {
    const BlockSummary* s = cfg_.node_summary(v);
    if (s != nullptr) sum += s->delta;
    v = parent_[v];
  } while (v != start);
  if (sum >= 0) return;
  // Every block on the cycle now has an Underflow predecessor on it, so each
  // stays Underflow when visited again.
  v = start;
  do {
    const uint32_t next = parent_[v];
    exit_[v] = Depth::underflow();
    parent_[v] = ControlFlowGraph::NONE;
    push_successors(v);
    v = next;
  } while (v != start);
}

}  // namespace zeva
