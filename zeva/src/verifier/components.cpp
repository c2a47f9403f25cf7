#include "verifier/components.hpp"

#include <algorithm>
#include <numeric>

namespace zeva {

ComponentFinder::ComponentFinder(const ControlFlowGraph& cfg)
    : cfg_(cfg),
      order_(cfg.node_count(), ControlFlowGraph::NONE),
      low_(cfg.node_count(), 0),
      finish_(cfg.node_count(), 0),
      on_open_(cfg.node_count(), 0),
      starts_{0} {}

// Tarjan's algorithm with an explicit stack, so deep graphs cannot exhaust
// the call stack.
void ComponentFinder::run(std::span<const uint32_t> roots, const Follow& follow) {
  constexpr uint32_t NONE = ControlFlowGraph::NONE;
  for (uint32_t v : nodes_) order_[v] = NONE;
  nodes_.clear();
  starts_.assign(1, 0);
  auto& open = open_;
  auto& frames = frames_;
  uint32_t counter = 0, finished = 0;
  auto enter = [&](uint32_t v) {
    order_[v] = low_[v] = counter++;
    open.push_back(v);
    on_open_[v] = 1;
    frames.push_back({v, 0});
  };
  for (uint32_t root : roots) {
    if (order_[root] != NONE) continue;
    enter(root);
    while (!frames.empty()) {
      Frame& f = frames.back();
      const auto succ = cfg_.succ(f.node);
      if (f.next_edge < succ.size()) {
        const uint32_t from = f.node, s = succ[f.next_edge++];
        if (follow && !follow(from, s)) continue;
        if (order_[s] == NONE)
          enter(s);
        else if (on_open_[s])
          low_[from] = std::min(low_[from], order_[s]);
        continue;
      }
      const uint32_t v = f.node;
      frames.pop_back();
      finish_[v] = finished++;
      if (!frames.empty()) low_[frames.back().node] = std::min(low_[frames.back().node], low_[v]);
      if (low_[v] != order_[v]) continue;
      uint32_t w;
      do {
        w = open.back();
        open.pop_back();
        on_open_[w] = 0;
        nodes_.push_back(w);
      } while (w != v);
      starts_.push_back(static_cast<uint32_t>(nodes_.size()));
    }
  }
}

std::vector<uint32_t> strong_components(const ControlFlowGraph& cfg) {
  const auto n = static_cast<uint32_t>(cfg.node_count());
  std::vector<uint32_t> roots(n);
  std::iota(roots.begin(), roots.end(), 0u);
  ComponentFinder finder(cfg);
  finder.run(roots, nullptr);
  std::vector<uint32_t> component(n, ControlFlowGraph::NONE);
  for (size_t c = 0; c < finder.count(); ++c)
    for (uint32_t v : finder.component(c)) component[v] = static_cast<uint32_t>(c);
  return component;
}

}  // namespace zeva
