#include "verifier/depth_solver.hpp"

#include <algorithm>

namespace zeva {

namespace {

bool is_relative(const BlockSummary* s) { return s == nullptr || s->kind == SummaryKind::Relative; }

}  // namespace

DepthSolver::DepthSolver(const ControlFlowGraph& cfg)
    : cfg_(cfg),
      components_(cfg),
      entry_(cfg.node_count()),
      lowest_(cfg.node_count(), ControlFlowGraph::NONE),
      exit_(cfg.node_count()),
      parent_(cfg.node_count(), ControlFlowGraph::NONE),
      component_of_(cfg.node_count(), 0),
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
  heap_.clear();
  source_ = ControlFlowGraph::NONE;
  cut_ = ControlFlowGraph::NONE;
  keep_ = nullptr;
}

void DepthSolver::solve(uint32_t source, Depth at, uint32_t cut) {
  reset();
  source_ = source;
  at_ = at;
  cut_ = cut;
  if (source == cut || at.kind == Depth::Kind::Unreached) return;
  run(std::span(&source, 1));
}

void DepthSolver::solve_seeded(std::span<const std::pair<uint32_t, Depth>> seeds, EdgeFilter keep) {
  reset();
  keep_ = std::move(keep);
  std::vector<uint32_t> roots;
  for (const auto& [node, depth] : seeds) {
    if (depth.kind == Depth::Kind::Unreached) continue;
    touch(node);
    entry_[node] = join(entry_[node], depth);
    roots.push_back(node);
  }
  run(roots);
}

// The source's entry is fixed, so nothing feeds it.
bool DepthSolver::follows(uint32_t from, uint32_t to) const {
  return to != cut_ && to != source_ && (!keep_ || keep_(from, to));
}

// Everything reached from a root with a depth ends with a depth, so the
// components found are exactly the part the fixpoint reaches.
void DepthSolver::run(std::span<const uint32_t> roots) {
  components_.run(roots, [this](uint32_t from, uint32_t to) { return follows(from, to); });
  for (size_t c = components_.count(); c-- > 0;) {
    const auto component = components_.component(c);
    ++current_;
    for (uint32_t v : component) component_of_[v] = current_;
    const uint32_t only = component[0];
    bool cyclic = component.size() > 1;
    for (uint32_t s : cfg_.succ(only)) cyclic = cyclic || (s == only && follows(only, s));
    if (cyclic) {
      solve_cyclic(component);
      continue;
    }
    visit(only);
    if (exit_[only].kind != Depth::Kind::Unreached) push_successors(only);
  }
}

void DepthSolver::solve_cyclic(std::span<const uint32_t> component) {
  for (uint32_t v : component)
    if (v == source_ || entry_[v].kind != Depth::Kind::Unreached) enqueue(v);
  const auto later = [this](uint32_t a, uint32_t b) { return components_.finish(a) < components_.finish(b); };
  size_t updates = 0;
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    const uint32_t b = heap_.back();
    heap_.pop_back();
    queued_[b] = 0;
    const Depth before = exit_[b];
    visit(b);
    if (exit_[b] == before) continue;
    push_successors(b);
    if (++updates >= component.size()) {
      updates = 0;
      break_decreasing_cycles(component);
    }
  }
}

void DepthSolver::enqueue(uint32_t b) {
  if (queued_[b]) return;
  queued_[b] = 1;
  heap_.push_back(b);
  std::push_heap(heap_.begin(), heap_.end(),
                 [this](uint32_t x, uint32_t y) { return components_.finish(x) < components_.finish(y); });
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

// Successors in later components only gather their entries; they are
// evaluated when their own component comes up.
void DepthSolver::push_successors(uint32_t b) {
  const Depth e = exit_[b];
  for (uint32_t s : cfg_.succ(b)) {
    if (!follows(b, s)) continue;
    touch(s);
    const Depth old = entry_[s];
    if (e.kind == Depth::Kind::Known && (old.kind == Depth::Kind::Unreached || e.n < old.n)) lowest_[s] = b;
    entry_[s] = join(old, e);
    if (component_of_[s] == current_) enqueue(s);
  }
}

// Each block has at most one link, so the links form a functional graph:
// walking them from every node finds each cycle once. A cycle of links is a
// cycle of the graph, so it lies inside the current component.
void DepthSolver::break_decreasing_cycles(std::span<const uint32_t> component) {
  const uint64_t base = stamp_ + 1;
  for (uint32_t start : component) {
    const uint64_t walk = ++stamp_;
    uint32_t v = start;
    while (v != ControlFlowGraph::NONE && component_of_[v] == current_ && mark_[v] < base) {
      mark_[v] = walk;
      v = parent_[v];
    }
    if (v != ControlFlowGraph::NONE && component_of_[v] == current_ && mark_[v] == walk) underflow_cycle(v);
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
