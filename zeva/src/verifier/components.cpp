#include "verifier/components.hpp"

#include <algorithm>

namespace zeva {

// Tarjan's algorithm with an explicit stack, so deep graphs cannot exhaust
// the call stack.
std::vector<uint32_t> strong_components(const ControlFlowGraph& cfg) {
  constexpr uint32_t NONE = ControlFlowGraph::NONE;
  const uint32_t n = static_cast<uint32_t>(cfg.node_count());
  std::vector<uint32_t> component(n, NONE), order(n, NONE), low(n, 0);
  std::vector<uint32_t> open;  // nodes whose component is not closed yet
  std::vector<uint8_t> on_open(n, 0);
  struct Frame {
    uint32_t node;
    uint32_t next_edge;
  };
  std::vector<Frame> frames;
  uint32_t counter = 0, components = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (order[root] != NONE) continue;
    frames.push_back({root, 0});
    order[root] = low[root] = counter++;
    open.push_back(root);
    on_open[root] = 1;
    while (!frames.empty()) {
      Frame& f = frames.back();
      const auto succ = cfg.succ(f.node);
      if (f.next_edge < succ.size()) {
        const uint32_t s = succ[f.next_edge++];
        if (order[s] == NONE) {
          order[s] = low[s] = counter++;
          open.push_back(s);
          on_open[s] = 1;
          frames.push_back({s, 0});
        } else if (on_open[s]) {
          low[f.node] = std::min(low[f.node], order[s]);
        }
        continue;
      }
      const uint32_t v = f.node;
      frames.pop_back();
      if (!frames.empty()) low[frames.back().node] = std::min(low[frames.back().node], low[v]);
      if (low[v] != order[v]) continue;
      uint32_t w;
      do {
        w = open.back();
        open.pop_back();
        on_open[w] = 0;
        component[w] = components;
      } while (w != v);
      ++components;
    }
  }
  return component;
}

}  // namespace zeva
