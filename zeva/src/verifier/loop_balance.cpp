#include "verifier/loop_balance.hpp"

#include <algorithm>

namespace zeva {

namespace {

// Counts points (x, y) with x < qx and y in [y0, y1), offline, through a
// Fenwick tree over the y ranks.
class DominanceCounter {
 public:
  explicit DominanceCounter(size_t ranks) : tree_(ranks + 1, 0) {}
  void add(size_t rank) {
    for (size_t i = rank + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }
  uint64_t below(size_t rank) const {  // points with rank < `rank`
    uint64_t n = 0;
    for (size_t i = rank; i > 0; i -= i & (~i + 1)) n += tree_[i];
    return n;
  }

 private:
  std::vector<uint64_t> tree_;
};

}  // namespace

// A loop is sealed when the edges with exactly one end in its range are all
// excused: those from inside to `exit` and those from outside to `body`.
// Counting per loop (ends inside by source, by target, both inside) keeps
// this near-linear however deep the nesting.
std::vector<bool> sealed_loops(const ControlFlowGraph& cfg) {
  const size_t n = cfg.node_count();
  std::vector<uint64_t> offsets(cfg.nodes.begin(), cfg.nodes.end());
  std::sort(offsets.begin(), offsets.end());
  auto rank = [&](uint64_t off) {
    return static_cast<size_t>(std::lower_bound(offsets.begin(), offsets.end(), off) - offsets.begin());
  };
  struct Edge {
    uint64_t from, to;
  };
  std::vector<Edge> edges;
  for (uint32_t u = 0; u < n; ++u)
    for (uint32_t v : cfg.succ(u)) edges.push_back({cfg.nodes[u], cfg.nodes[v]});
  std::vector<uint64_t> froms, tos;
  froms.reserve(edges.size());
  tos.reserve(edges.size());
  for (const Edge& e : edges) {
    froms.push_back(e.from);
    tos.push_back(e.to);
  }
  std::sort(froms.begin(), froms.end());
  std::sort(tos.begin(), tos.end());
  auto count_in = [](const std::vector<uint64_t>& sorted, uint64_t lo, uint64_t hi) {
    return static_cast<uint64_t>(std::lower_bound(sorted.begin(), sorted.end(), hi) -
                                 std::lower_bound(sorted.begin(), sorted.end(), lo));
  };

  // Both ends inside: count(from < exit) - count(from < body), targets inside.
  struct Query {
    uint64_t at;
    size_t loop;
    bool upper;
  };
  std::vector<Query> queries;
  for (size_t l = 0; l < cfg.loops.size(); ++l) {
    queries.push_back({cfg.loops[l].body, l, false});
    queries.push_back({cfg.loops[l].exit, l, true});
  }
  std::sort(queries.begin(), queries.end(), [](const Query& a, const Query& b) { return a.at < b.at; });
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.from < b.from; });
  std::vector<int64_t> both(cfg.loops.size(), 0);
  DominanceCounter counter(offsets.size());
  size_t next_edge = 0;
  for (const Query& q : queries) {
    while (next_edge < edges.size() && edges[next_edge].from < q.at) counter.add(rank(edges[next_edge++].to));
    const LoopInfo& loop = cfg.loops[q.loop];
    const auto inside = static_cast<int64_t>(counter.below(rank(loop.exit)) - counter.below(rank(loop.body)));
    both[q.loop] += q.upper ? inside : -inside;
  }

  std::vector<bool> sealed(cfg.loops.size());
  for (size_t l = 0; l < cfg.loops.size(); ++l) {
    const LoopInfo& loop = cfg.loops[l];
    auto in_range = [&](uint64_t off) { return off >= loop.body && off < loop.exit; };
    const uint64_t crossing = count_in(froms, loop.body, loop.exit) + count_in(tos, loop.body, loop.exit) -
                              2 * static_cast<uint64_t>(both[l]);
    uint64_t excused = 0;
    for (uint32_t p : cfg.pred(cfg.node_index(loop.exit))) excused += in_range(cfg.nodes[p]) ? 1 : 0;
    for (uint32_t p : cfg.pred(cfg.node_index(loop.body))) excused += in_range(cfg.nodes[p]) ? 0 : 1;
    sealed[l] = crossing == excused;
  }
  return sealed;
}

// The loop's own propagation is the least fixpoint with the body's entry
// fixed at H and the edges into the body and the exit ignored; B joins the
// exits of the body's predecessors in it. When the range is sealed and the
// whole-program entry of the body is H itself, the whole-program depths of
// the range already satisfy those equations and lie above their least
// solution, so they are that solution and B can be read off them without
// walking the body again. Otherwise the body is propagated on its own.
std::expected<void, VerifyError> check_loop_balance(const ControlFlowGraph& cfg, const BlockDepths& depths,
                                                    DepthSolver& solver) {
  const std::vector<bool> sealed = sealed_loops(cfg);
  for (size_t l = 0; l < cfg.loops.size(); ++l) {
    const LoopInfo& loop = cfg.loops[l];
    const Depth h = depths.exit[cfg.node_index(loop.header)];
    if (h.kind != Depth::Kind::Known) continue;  // nothing to compare with
    const uint32_t body = cfg.node_index(loop.body);
    Depth back = Depth::unreached();
    if (sealed[l] && depths.entry[body] == h) {
      for (uint32_t p : cfg.pred(body))
        if (cfg.nodes[p] >= loop.body && cfg.nodes[p] < loop.exit) back = join(back, depths.exit[p]);
    } else {
      solver.solve(body, h, cfg.node_index(loop.exit));
      for (uint32_t p : cfg.pred(body)) back = join(back, solver.exit(p));
    }
    if (back.kind == Depth::Kind::Known && back.n != h.n)
      return std::unexpected(VerifyError::loop_stack_imbalance(loop.header_pc, h.n, back.n));
  }
  return {};
}

}  // namespace zeva
