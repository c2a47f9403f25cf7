/*
 * Computes graph structure for the verifier. ComponentFinder finds strongly connected components
 * by an iterative Tarjan search. DominatorTree computes immediate dominators by Lengauer-Tarjan
 * and turns them into enter and leave times for constant-time dominance tests. strong_components
 * runs the finder over every node. ComponentFinder keeps its per-node arrays across runs and
 * resets only the nodes that nodes_ still lists from the previous run.
 */
#include "verifier/components.hpp"

#include <algorithm>
#include <numeric>

namespace zeva {

// order_ starts as all NONE so the first run treats every node as unvisited.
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
  // Every node entered in a run ends up in nodes_, so this restores all-NONE; low_, finish_ and
  // on_open_ are rewritten on entry or exit and need no reset.
  for (uint32_t v : nodes_) order_[v] = NONE;
  nodes_.clear();
  starts_.assign(1, 0);
  auto& open = open_;
  auto& frames = frames_;
  uint32_t counter = 0, finished = 0;
  // low starts equal to the preorder number, and the frame begins at the node's first edge.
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
      // The frame's edge cursor stands in for the loop position of a recursive call.
      if (f.next_edge < succ.size()) {
        const uint32_t from = f.node, s = succ[f.next_edge++];
        // Edges the filter rejects are treated as absent, so a node reached only through them is
        // never entered.
        if (follow && !follow(from, s)) continue;
        // Only an edge to a node still open can lower low; edges into closed components are
        // ignored.
        if (order_[s] == NONE)
          enter(s);
        else if (on_open_[s])
          low_[from] = std::min(low_[from], order_[s]);
        continue;
      }
      const uint32_t v = f.node;
      frames.pop_back();
      // Post-order number counted across the whole run, exposed through finish().
      finish_[v] = finished++;
      // Passing low to the parent frame stands in for returning from the recursive call.
      if (!frames.empty()) low_[frames.back().node] = std::min(low_[frames.back().node], low_[v]);
      // v roots a component only when nothing below it reached an open node entered earlier.
      if (low_[v] != order_[v]) continue;
      uint32_t w;
      // Pops the component off the open stack with v last, so each component lies contiguously in
      // nodes_.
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

// Numbers the reached nodes in preorder, then runs Lengauer-Tarjan on ranks. Semidominators are
// found in decreasing rank using a compressed ancestor forest, and each bucket is resolved when
// its tree parent is linked. A final pass in increasing rank finishes idom, and one walk of the
// dominator tree then gives every node its enter and leave times.
DominatorTree::DominatorTree(uint32_t root, std::span<const uint32_t> first, std::span<const uint32_t> to) {
  constexpr uint32_t NONE = ControlFlowGraph::NONE;
  // `first` holds one more entry than there are nodes.
  const auto n = static_cast<uint32_t>(first.size() - 1);
  // Depth-first numbering; numbers below are preorder ranks.
  std::vector<uint32_t> number(n, NONE), vertex, parent(n, NONE);
  {
    std::vector<std::pair<uint32_t, uint32_t>> stack{{root, first[root]}};
    number[root] = 0;
    vertex.push_back(root);
    while (!stack.empty()) {
      auto& [v, next] = stack.back();
      if (next == first[v + 1]) {
        stack.pop_back();
        continue;
      }
      const uint32_t w = to[next++];
      // A node that already has a number is skipped, so its first discovery fixes its tree parent.
      if (number[w] != NONE) continue;
      number[w] = static_cast<uint32_t>(vertex.size());
      vertex.push_back(w);
      parent[w] = v;
      stack.emplace_back(w, first[w]);
    }
  }
  const auto count = static_cast<uint32_t>(vertex.size());
  // Predecessors among the reached nodes, by rank.
  std::vector<uint32_t> pred_first(count + 1, 0), pred;
  // Every edge out of a reached node lands on a reached node, so number[to[e]] is valid;
  // predecessors are gathered by rank with a counting sort.
  for (uint32_t r = 0; r < count; ++r)
    for (uint32_t e = first[vertex[r]]; e < first[vertex[r] + 1]; ++e) ++pred_first[number[to[e]] + 1];
  for (uint32_t r = 0; r < count; ++r) pred_first[r + 1] += pred_first[r];
  pred.resize(pred_first[count]);
  {
    std::vector<uint32_t> fill(pred_first.begin(), pred_first.end() - 1);
    for (uint32_t r = 0; r < count; ++r)
      for (uint32_t e = first[vertex[r]]; e < first[vertex[r] + 1]; ++e) pred[fill[number[to[e]]]++] = r;
  }
  std::vector<uint32_t> semi(count), idom(count, 0), ancestor(count, NONE), label(count), bucket_head(count, NONE),
      bucket_next(count, NONE), path;
  for (uint32_t r = 0; r < count; ++r) semi[r] = label[r] = r;
  auto eval = [&](uint32_t v) {
    if (ancestor[v] == NONE) return v;
    path.clear();
    // Collects the nodes on v's forest path whose ancestor is not itself a forest root; only those
    // change under compression.
    for (uint32_t u = v; ancestor[ancestor[u]] != NONE; u = ancestor[u]) path.push_back(u);
    for (size_t i = path.size(); i-- > 0;) {  // compress from the top down
      const uint32_t u = path[i], a = ancestor[u];
      if (semi[label[a]] < semi[label[u]]) label[u] = label[a];
      ancestor[u] = ancestor[a];
    }
    return label[v];
  };
  for (uint32_t w = count; w-- > 1;) {
    // Predecessors of higher rank are already linked and evaluate through the forest; lower ones
    // return themselves.
    for (uint32_t e = pred_first[w]; e < pred_first[w + 1]; ++e) semi[w] = std::min(semi[w], semi[eval(pred[e])]);
    bucket_next[w] = bucket_head[semi[w]];
    bucket_head[semi[w]] = w;
    const uint32_t p = number[parent[vertex[w]]];
    ancestor[w] = p;
    // A node waiting in p's bucket gets p when its evaluated node has the same semidominator, and
    // otherwise a deferred idom that the final pass resolves.
    for (uint32_t v = bucket_head[p]; v != NONE; v = bucket_next[v]) {
      const uint32_t u = eval(v);
      idom[v] = semi[u] < semi[v] ? u : p;
    }
    bucket_head[p] = NONE;
  }
  // Increasing rank guarantees idom[idom[w]] is already final when read.
  for (uint32_t w = 1; w < count; ++w)
    if (idom[w] != semi[w]) idom[w] = idom[idom[w]];
  // Walk numbers of the tree, children after their parent in rank order.
  std::vector<uint32_t> child_first(count + 1, 0), child(count > 0 ? count - 1 : 0);
  for (uint32_t w = 1; w < count; ++w) ++child_first[idom[w] + 1];
  for (uint32_t r = 0; r < count; ++r) child_first[r + 1] += child_first[r];
  {
    std::vector<uint32_t> fill(child_first.begin(), child_first.end() - 1);
    for (uint32_t w = 1; w < count; ++w) child[fill[idom[w]]++] = w;
  }
  // Unreached nodes keep NONE, which is what reached() tests.
  enter_.assign(n, NONE);
  leave_.assign(n, NONE);
  // One clock ticks on both enter and leave, so a dominates b exactly when b's interval nests in
  // a's. Example: a root with children a then b gets root [0, 5], a [1, 2], b [3, 4].
  uint32_t clock = 0;
  std::vector<std::pair<uint32_t, uint32_t>> stack{{0, child_first[0]}};
  enter_[vertex[0]] = clock++;
  while (!stack.empty()) {
    auto& [r, next] = stack.back();
    if (next == child_first[r + 1]) {
      leave_[vertex[r]] = clock++;
      stack.pop_back();
      continue;
    }
    const uint32_t c = child[next++];
    enter_[vertex[c]] = clock++;
    stack.emplace_back(c, child_first[c]);
  }
}

// Every node is a root and every edge is followed, so every node gets a number; numbers follow
// closing order, sinks first.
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
