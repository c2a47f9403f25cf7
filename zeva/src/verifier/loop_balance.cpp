#include "verifier/loop_balance.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "verifier/components.hpp"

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

// Edges with exactly one end in a loop's range, counted per loop (ends inside
// by source, by target, both inside), so the cost stays near-linear however
// deep the nesting.
std::vector<LoopRange> loop_ranges(const ControlFlowGraph& cfg) {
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

  std::vector<LoopRange> ranges(cfg.loops.size());
  for (size_t l = 0; l < cfg.loops.size(); ++l) {
    const LoopInfo& loop = cfg.loops[l];
    auto in_range = [&](uint64_t off) { return off >= loop.body && off < loop.exit; };
    const auto inner = static_cast<uint64_t>(both[l]);
    const uint64_t entering = count_in(tos, loop.body, loop.exit) - inner;
    const uint64_t leaving = count_in(froms, loop.body, loop.exit) - inner;
    uint64_t to_exit = 0, to_body = 0;
    const uint32_t exit = cfg.node_index(loop.exit), body = cfg.node_index(loop.body);
    for (uint32_t p : cfg.pred(exit)) to_exit += in_range(cfg.nodes[p]) ? 1 : 0;
    for (uint32_t p : cfg.pred(body)) to_body += !in_range(cfg.nodes[p]) ? 1 : 0;
    ranges[l] = {entering == to_body, leaving == to_exit};
  }
  return ranges;
}

std::vector<uint8_t> reaching_disagreement(const ControlFlowGraph& cfg, const BlockDepths& depths) {
  const auto n = static_cast<uint32_t>(cfg.node_count());
  std::vector<uint8_t> reaches(n, 0);
  std::vector<uint32_t> work;
  for (uint32_t u = 0; u < n; ++u) {
    if (depths.exit[u].kind == Depth::Kind::Unreached) continue;
    for (uint32_t v : cfg.succ(u)) {
      if (depths.exit[u] == depths.entry[v]) continue;
      reaches[u] = 1;
      work.push_back(u);
      break;
    }
  }
  while (!work.empty()) {
    const uint32_t v = work.back();
    work.pop_back();
    for (uint32_t p : cfg.pred(v)) {
      if (reaches[p]) continue;
      reaches[p] = 1;
      work.push_back(p);
    }
  }
  return reaches;
}

namespace {

// The block after `u` in code order, or the body of the loop `u` opens, when
// the edge there hands on the program's entry depth of its target; NONE
// otherwise.
uint32_t agreeing_step(const ControlFlowGraph& cfg, const BlockDepths& depths, uint32_t u,
                       const std::vector<uint32_t>& loop_of_header) {
  uint64_t at = 0;
  if (loop_of_header[u] != ControlFlowGraph::NONE) {
    at = cfg.loops[loop_of_header[u]].body;
  } else {
    const auto after = std::upper_bound(cfg.blocks.begin(), cfg.blocks.end(), cfg.nodes[u]);
    if (after == cfg.blocks.end()) return ControlFlowGraph::NONE;
    at = *after;
  }
  if (at <= cfg.nodes[u]) return ControlFlowGraph::NONE;
  const uint32_t next = cfg.node_index(at);
  const auto succ = cfg.succ(u);
  if (next == ControlFlowGraph::NONE || std::find(succ.begin(), succ.end(), next) == succ.end())
    return ControlFlowGraph::NONE;
  return depths.exit[u] == depths.entry[next] ? next : ControlFlowGraph::NONE;
}

// The blocks met walking from node 0 in code order, into every loop, while
// each edge taken hands on the program's entry depth of its target.
std::vector<uint8_t> agreeing_prefix(const ControlFlowGraph& cfg, const BlockDepths& depths,
                                     const std::vector<uint32_t>& loop_of_header) {
  std::vector<uint8_t> on(cfg.node_count(), 0);
  for (uint32_t u = 0; u != ControlFlowGraph::NONE; u = agreeing_step(cfg, depths, u, loop_of_header)) on[u] = 1;
  return on;
}

// The blocks that reach node 0 along edges handing on the program's entry
// depth of their target, through blocks in no loop (and, with `avoid_exits`,
// starting no loop's exit; only the exits of outermost loops are in no loop).
std::vector<uint8_t> agreeing_way_to_start(const ControlFlowGraph& cfg, const BlockDepths& depths, bool avoid_exits) {
  const auto n = static_cast<uint32_t>(cfg.node_count());
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // outermost loop ranges, ascending
  for (const LoopInfo& loop : cfg.loops) {
    if (!spans.empty() && loop.body < spans.back().second) continue;
    spans.emplace_back(loop.body, loop.exit);
  }
  std::vector<uint8_t> free(n, 1);
  for (uint32_t v = 0; v < n; ++v) {
    auto after = std::upper_bound(spans.begin(), spans.end(), std::make_pair(cfg.nodes[v], UINT64_MAX));
    if (after != spans.begin() && cfg.nodes[v] < std::prev(after)->second) free[v] = 0;
  }
  if (avoid_exits)
    for (const LoopInfo& loop : cfg.loops) free[cfg.node_index(loop.exit)] = 0;
  std::vector<uint8_t> reaches(n, 0);
  if (n == 0 || !free[0]) return reaches;
  std::vector<uint32_t> work{0};
  reaches[0] = 1;
  while (!work.empty()) {
    const uint32_t v = work.back();
    work.pop_back();
    for (uint32_t p : cfg.pred(v)) {
      if (reaches[p] || !free[p] || depths.exit[p] != depths.entry[v]) continue;
      reaches[p] = 1;
      work.push_back(p);
    }
  }
  return reaches;
}

// Searches a loop's own blocks (in its range, in no inner loop) from its
// body along edges that hand on the given entry depth of their target; true
// when a block met has such an edge back into the body, or, when the
// agreeing prefix reaches the loop's header, to a block of the prefix that
// comes no later than the header or to one with an agreeing way to the start.
// Each block is met by at most one loop, once per search.
class OwnBlockSearch {
 public:
  OwnBlockSearch(const ControlFlowGraph& cfg, const std::vector<uint32_t>& innermost)
      : cfg_(cfg), innermost_(innermost), seen_(cfg.node_count(), 0) {}

  bool walks_back(const BlockDepths& depths, uint32_t l, const std::vector<uint8_t>* prefix = nullptr,
                  const std::vector<uint8_t>* to_start = nullptr) {
    const LoopInfo& loop = cfg_.loops[l];
    const uint32_t body = cfg_.node_index(loop.body);
    const bool via_start = prefix != nullptr && (*prefix)[cfg_.node_index(loop.header)] != 0;
    ++search_;
    seen_[body] = search_;
    stack_.assign(1, body);
    while (!stack_.empty()) {
      const uint32_t u = stack_.back();
      stack_.pop_back();
      for (uint32_t v : cfg_.succ(u)) {
        if (depths.exit[u] != depths.entry[v]) continue;
        if (v == body) return true;
        if (via_start && (((*prefix)[v] && cfg_.nodes[v] <= loop.header) || (*to_start)[v])) return true;
        if (innermost_[v] != l || seen_[v] == search_) continue;
        seen_[v] = search_;
        stack_.push_back(v);
      }
    }
    return false;
  }

 private:
  const ControlFlowGraph& cfg_;
  const std::vector<uint32_t>& innermost_;
  std::vector<uint64_t> seen_;
  uint64_t search_ = 0;
  std::vector<uint32_t> stack_;
};

// Innermost loop holding each node (NONE for none), by one sweep in code
// order.
std::vector<uint32_t> innermost_loops(const ControlFlowGraph& cfg) {
  constexpr uint32_t NONE = ControlFlowGraph::NONE;
  const auto n = static_cast<uint32_t>(cfg.node_count());
  const auto& loops = cfg.loops;
  std::vector<uint32_t> order(n);
  for (uint32_t v = 0; v < n; ++v) order[v] = v;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return cfg.nodes[a] < cfg.nodes[b]; });
  std::vector<uint32_t> innermost(n, NONE), open;
  size_t next = 0;
  for (uint32_t v : order) {
    const uint64_t at = cfg.nodes[v];
    for (; next < loops.size() && loops[next].body <= at; ++next) {
      while (!open.empty() && loops[open.back()].exit <= loops[next].body) open.pop_back();
      open.push_back(static_cast<uint32_t>(next));
    }
    while (!open.empty() && loops[open.back()].exit <= at) open.pop_back();
    innermost[v] = open.empty() ? NONE : open.back();
  }
  return innermost;
}

// The depths of the graph cut down to the blocks some loop body reaches:
// those blocks are solved again with only the edges among them, each body
// whose header lies outside being seeded with that header's program exit.
// Blocks outside stay Unreached. None when no other edge enters those blocks
// (the result would differ from the program depths at node 0 at most).
std::optional<BlockDepths> depths_from_bodies(const ControlFlowGraph& cfg, const BlockDepths& depths,
                                              DepthSolver& solver) {
  const auto n = static_cast<uint32_t>(cfg.node_count());
  std::vector<uint8_t> outside(n, 1);
  std::vector<uint32_t> work;
  for (const LoopInfo& loop : cfg.loops) {
    const uint32_t body = cfg.node_index(loop.body);
    if (outside[body]) outside[body] = 0, work.push_back(body);
  }
  while (!work.empty()) {
    const uint32_t u = work.back();
    work.pop_back();
    for (uint32_t v : cfg.succ(u))
      if (outside[v]) outside[v] = 0, work.push_back(v);
  }
  std::vector<std::pair<uint32_t, Depth>> seeds;
  for (const LoopInfo& loop : cfg.loops) {
    const uint32_t header = cfg.node_index(loop.header);
    if (outside[header]) seeds.emplace_back(cfg.node_index(loop.body), depths.exit[header]);
  }
  uint64_t entering = 0;
  for (uint32_t u = 0; u < n; ++u)
    if (outside[u])
      for (uint32_t v : cfg.succ(u)) entering += outside[v] ? 0 : 1;
  if (entering == seeds.size()) return std::nullopt;
  solver.solve_seeded(seeds, [&](uint32_t, uint32_t to) { return outside[to] == 0; });
  BlockDepths cut;
  cut.exit.reserve(n);
  for (uint32_t b = 0; b < n; ++b) cut.exit.push_back(solver.exit(b));
  cut.entry.assign(n, Depth::unreached());
  for (const auto& [body, d] : seeds) cut.entry[body] = join(cut.entry[body], d);
  for (uint32_t b = 0; b < n; ++b)
    if (!outside[b])
      for (uint32_t p : cfg.pred(b)) cut.entry[b] = join(cut.entry[b], cut.exit[p]);
  return cut;
}

// For each loop, whether its own walk (what its body reaches with the edges
// into the body and the exit left out) meets one of `sources`. A path from
// the body never needs to come back to it, so the walk meets a source exactly
// when some path from the body to it avoids the exit: when, in the reversed
// graph rooted at a sink fed by every source, the body is reached and the
// exit does not dominate it. One dominator tree answers this for every loop.
std::vector<uint8_t> walks_meeting(const ControlFlowGraph& cfg, const std::vector<uint32_t>& sources) {
  const auto n = static_cast<uint32_t>(cfg.node_count());
  std::vector<uint8_t> meets(cfg.loops.size(), 0);
  if (sources.empty()) return meets;
  std::vector<uint32_t> first(n + 2, 0), to;
  for (uint32_t v = 0; v < n; ++v) {
    first[v] = static_cast<uint32_t>(to.size());
    for (uint32_t p : cfg.pred(v)) to.push_back(p);
  }
  first[n] = static_cast<uint32_t>(to.size());
  to.insert(to.end(), sources.begin(), sources.end());
  first[n + 1] = static_cast<uint32_t>(to.size());
  const DominatorTree tree(n, first, to);
  for (size_t l = 0; l < cfg.loops.size(); ++l) {
    const uint32_t body = cfg.node_index(cfg.loops[l].body), exit = cfg.node_index(cfg.loops[l].exit);
    meets[l] = tree.reached(body) && !(tree.reached(exit) && tree.dominates(exit, body));
  }
  return meets;
}

// Depths of the graph without side entries: edges entering a loop's range
// from outside it, other than its header's edge into its body. Node 0 is
// fixed at 0. `blocked` marks the loops whose own walk
// meets the source of a dropped edge that would change the entry depth of
// its target, were it kept. None when no edge is dropped.
std::optional<BlockDepths> depths_without_side_entries(const ControlFlowGraph& cfg,
                                                       const std::vector<uint32_t>& innermost, DepthSolver& solver,
                                                       std::vector<uint8_t>& blocked) {
  constexpr uint32_t NONE = ControlFlowGraph::NONE;
  const auto n = static_cast<uint32_t>(cfg.node_count());
  const auto& loops = cfg.loops;
  auto holds = [&](uint32_t l, uint32_t node) {
    return cfg.nodes[node] >= loops[l].body && cfg.nodes[node] < loops[l].exit;
  };
  // Every loop holding the target holds the source when the innermost does.
  auto keep = [&](uint32_t from, uint32_t to) {
    const uint32_t a = innermost[to];
    if (a == NONE || holds(a, from)) return true;
    return from == cfg.node_index(loops[a].header) && cfg.nodes[to] == loops[a].body;
  };
  bool dropping = false;
  for (uint32_t u = 0; u < n && !dropping; ++u)
    for (uint32_t v : cfg.succ(u)) dropping = dropping || !keep(u, v);
  if (!dropping) return std::nullopt;
  // Node 0 is fixed at 0 as in the program depths: no edge into it is followed.
  const std::pair<uint32_t, Depth> start{0, Depth::known(0)};
  solver.solve_seeded(std::span(&start, 1), [&](uint32_t from, uint32_t to) { return to != 0 && keep(from, to); });
  BlockDepths out;
  out.exit.reserve(n);
  for (uint32_t b = 0; b < n; ++b) out.exit.push_back(solver.exit(b));
  out.entry.assign(n, Depth::unreached());
  out.entry[0] = Depth::known(0);
  for (uint32_t b = 1; b < n; ++b)
    for (uint32_t p : cfg.pred(b))
      if (keep(p, b)) out.entry[b] = join(out.entry[b], out.exit[p]);

  std::vector<uint32_t> sources;  // of dropped edges that would change an entry, each once
  for (uint32_t u = 0; u < n; ++u)
    for (uint32_t v : cfg.succ(u))
      if (!keep(u, v) && join(out.entry[v], out.exit[u]) != out.entry[v]) {
        sources.push_back(u);
        break;
      }
  blocked = walks_meeting(cfg, sources);
  return out;
}

}  // namespace

// The loop's own propagation L is the least fixpoint with the body's entry
// fixed at H and the edges into the body and the exit ignored; B joins the
// exits of the body's predecessors in L. G below is the whole-program
// fixpoint.
//
// When nothing enters the range except at `body` and G's entry of the body is
// H itself, L and G agree on the range: G solves the range's equations, so it
// lies above L there, and L on the range with G elsewhere is a post-fixpoint
// of the whole-program equations (the body's back edges bring at most G's
// entry, H), so it lies above G. Edges leaving the range do not matter, as
// nothing comes back in except through the fixed body. B's part from the
// range can then be read off G.
//
// B's part from outside the range is Unreached unless the body reaches an
// outside predecessor of itself, which puts that predecessor in the body's
// strong component. Otherwise, when the range's part is already H, there is
// nothing to report: L lies below G wherever node 0 (whose entry G fixes at 0
// whatever its predecessors bring) does not reach, and is Underflow wherever
// an underflow there does, so B is H or Underflow.
//
// Agreeing loops: say G's entry of the body is H, and no block of R (those
// reached in L: from the body without entering the body or the exit) has an
// edge, other than into the exit, whose target's G entry differs from the
// block's G exit (node 0's G entry being 0). Then L is G on R: G on R,
// Unreached elsewhere, solves L's equations, so it lies above L; and along
// any path from the body, L's entry of each block lies above G's (the body
// starts at G's value, transfers are monotone, and each edge hands on G's
// entry of its target). So B, the join of the exits of the body's
// predecessors in R, is H or Unreached. That the body reaches no disagreeing
// edge in the whole graph is a sufficient test, done for all loops at once.
//
// Loops walked back: say G's entry of the body is H. Along a path in L's
// graph from the body whose every edge hands on G's entry of its target,
// L's depths lie above G's; when it ends at a predecessor of the body whose
// G exit is H, B lies above H. Above H, only a lower known depth would be
// reported, and there is none: if L's entry of node 0 is not Underflow, it
// lies below Known(0), so G solves L's equations except that node 0 (whose
// entry G fixes at Known(0)) is at least as high, and G lies above L, which
// puts B below G's entry of the body, H. If it is Underflow, L is Underflow
// on everything node 0 reaches in R, and G with those blocks raised to
// Underflow is again a post-fixpoint of L's equations; so each predecessor
// of the body brings Underflow or lies below H, and B is H or Underflow.
// Such a path is sought
// (OwnBlockSearch) over the loop's own blocks, those in its range and in no
// inner loop (so each block is searched for one loop only), then either back
// into the body, or to a block of the one walk from node 0 in code order (or
// first along blocks in no loop to node 0, which for an outermost loop must
// not pass its exit), along that walk to the header (all before the body, so
// no cut edge is used) and into the body.
//
// Loops with a clearing header met again: say G's entry of the body is H,
// the header's block clears the stack, and R holds the header. The header's
// exit in L is then Known of its cleared depth, which is H, or Underflow,
// so B lies above H, and the bound from above of the rule before leaves H
// or Underflow. R holds the header when the body reaches node 0 without the
// exit (walks_meeting) and node 0 reaches the header without the exit (the
// exit does not dominate the header from node 0): a path from node 0 that
// passes the body can start again from there.
//
// Both rules hold as well with G replaced by C, the depths of the graph cut
// down to the blocks some loop body reaches (depths_from_bodies), which
// leaves out entries from code no body reaches. R lies within C's blocks, no
// edge leaves them, and C's entry of each joins every edge from them (plus
// any seed), so C is a post-fixpoint of L's equations and lies above L; node
// 0 needs no care, as C does not fix its entry. The path arguments are
// unchanged. C is computed only once G leaves some loop open.
//
// Walking back holds as well on S, the depths of the graph without side
// entries into loops (depths_without_side_entries), for a loop whose walk R
// meets no source of a dropped edge (u, v) with S's exit of u not below S's
// entry of v: L on R solves the equations of R alone, and S on R is a
// post-fixpoint of those but at node 0, since each of their edges S either
// keeps or would not raise; node 0, which S fixes at Known(0) as G does, is
// dealt with as for G, which leaves B H or Underflow. The search stays in
// the range.
//
// The same holds when R meets a clearing block of the one walk from node 0
// in code order (prefix) with a known G exit, the last one before the
// header: L's exit there is G's or Underflow, and the walk on to the header
// hands on G's depths, all before the body, so the header's exit in L is H
// or Underflow. R meets that block when the body reaches node 0 without the
// exit, as the prefix leads there from node 0 before the body.
//
// Loops of one height: let M be the least fixpoint with every body whose
// header's G exit is H seeded with H and no entry fixed, node 0's neither.
// When M's entry of the body is H, M solves L's equations but for dropping
// edges (those into the body, which M's entry H holds, and into the exit),
// so it lies above L and B lies below H. An own-block path back into the
// body agreeing with M, or a clearing header met again, puts B above H (or
// at Underflow), as for G. One solve serves all loops of a height.
//
// Every other loop is propagated on its own.
std::expected<void, VerifyError> check_loop_balance(const ControlFlowGraph& cfg, const BlockDepths& depths,
                                                    DepthSolver& solver, LoopCheckStats* stats) {
  LoopCheckStats counted;
  if (cfg.loops.empty()) {
    if (stats != nullptr) *stats = counted;
    return {};
  }
  const std::vector<uint8_t> disagreeing = reaching_disagreement(cfg, depths);
  // What the other rules need, built once the first loop is left open.
  bool prepared = false;
  std::vector<LoopRange> ranges;
  std::vector<uint32_t> component, loop_of_header, innermost;
  std::vector<uint8_t> prefix, to_start, to_start_past_exits, outermost;
  std::optional<OwnBlockSearch> search;
  std::optional<DominatorTree> from_start;  // forward, from node 0
  std::vector<uint8_t> to_node_0;           // by loop: its walk meets node 0
  std::vector<uint32_t> anchor;             // by loop: last clearing block of the prefix up to its header
  auto prepare = [&] {
    prepared = true;
    ranges = loop_ranges(cfg);
    component = strong_components(cfg);
    loop_of_header.assign(cfg.node_count(), ControlFlowGraph::NONE);
    for (size_t l = 0; l < cfg.loops.size(); ++l)
      loop_of_header[cfg.node_index(cfg.loops[l].header)] = static_cast<uint32_t>(l);
    prefix = agreeing_prefix(cfg, depths, loop_of_header);
    to_start = agreeing_way_to_start(cfg, depths, true);
    to_start_past_exits = agreeing_way_to_start(cfg, depths, false);
    outermost.assign(cfg.loops.size(), 0);
    uint64_t end = 0;
    for (size_t l = 0; l < cfg.loops.size(); ++l) {
      if (l > 0 && cfg.loops[l].body < end) continue;
      outermost[l] = 1;
      end = cfg.loops[l].exit;
    }
    innermost = innermost_loops(cfg);
    search.emplace(cfg, innermost);
    const auto n = static_cast<uint32_t>(cfg.node_count());
    std::vector<uint32_t> first(n + 1, 0), to;
    for (uint32_t v = 0; v < n; ++v) {
      const auto succ = cfg.succ(v);
      to.insert(to.end(), succ.begin(), succ.end());
      first[v + 1] = static_cast<uint32_t>(to.size());
    }
    from_start.emplace(0, first, to);
    to_node_0 = walks_meeting(cfg, {0});
    anchor.assign(cfg.loops.size(), ControlFlowGraph::NONE);
    uint32_t last_cleared = ControlFlowGraph::NONE;
    for (uint32_t u = 0; u != ControlFlowGraph::NONE; u = agreeing_step(cfg, depths, u, loop_of_header)) {
      const BlockSummary* s = cfg.node_summary(u);
      if (s != nullptr && s->kind == SummaryKind::Cleared && depths.exit[u].kind == Depth::Kind::Known) last_cleared = u;
      if (loop_of_header[u] != ControlFlowGraph::NONE) anchor[loop_of_header[u]] = last_cleared;
    }
  };
  auto clearing_header_met = [&](size_t l) {
    const uint32_t header = cfg.node_index(cfg.loops[l].header), exit = cfg.node_index(cfg.loops[l].exit);
    if (!to_node_0[l]) return false;
    const BlockSummary* s = cfg.node_summary(header);
    if (s != nullptr && s->kind == SummaryKind::Cleared && !from_start->dominates(exit, header)) return true;
    return anchor[l] != ControlFlowGraph::NONE;
  };
  // M below, for every loop of one height at once, kept only as a verdict.
  std::vector<uint8_t> height_tried(cfg.loops.size(), 0), height_settles(cfg.loops.size(), 0);
  auto try_height = [&](Depth h) {
    std::vector<std::pair<uint32_t, Depth>> seeds;
    std::vector<uint32_t> group;
    for (size_t k = 0; k < cfg.loops.size(); ++k) {
      if (depths.exit[cfg.node_index(cfg.loops[k].header)] != h) continue;
      height_tried[k] = 1;
      group.push_back(static_cast<uint32_t>(k));
      seeds.emplace_back(cfg.node_index(cfg.loops[k].body), h);
    }
    solver.solve_seeded(seeds, nullptr);
    const auto n = static_cast<uint32_t>(cfg.node_count());
    BlockDepths m;
    m.exit.reserve(n);
    for (uint32_t b = 0; b < n; ++b) m.exit.push_back(solver.exit(b));
    m.entry.assign(n, Depth::unreached());
    for (const auto& [b, d] : seeds) m.entry[b] = d;
    for (uint32_t b = 0; b < n; ++b)
      for (uint32_t p : cfg.pred(b)) m.entry[b] = join(m.entry[b], m.exit[p]);
    for (uint32_t k : group) {
      const uint32_t body = cfg.node_index(cfg.loops[k].body);
      height_settles[k] = m.entry[body] == h && (clearing_header_met(k) || search->walks_back(m, k));
    }
  };
  bool bodies_tried = false, sides_tried = false;
  std::optional<BlockDepths> bodies;  // C below, once needed
  std::vector<uint8_t> bodies_disagreeing;
  std::optional<BlockDepths> sides;  // S below, once needed
  std::vector<uint8_t> sides_blocked;
  for (size_t l = 0; l < cfg.loops.size(); ++l) {
    const LoopInfo& loop = cfg.loops[l];
    const Depth h = depths.exit[cfg.node_index(loop.header)];
    if (h.kind != Depth::Kind::Known) continue;  // nothing to compare with
    const uint32_t body = cfg.node_index(loop.body);
    if (depths.entry[body] == h && !disagreeing[body]) {
      ++counted.agreeing;
      continue;
    }
    if (!prepared) prepare();
    const auto& way_to_start = outermost[l] ? to_start : to_start_past_exits;
    if (depths.entry[body] == h &&
        search->walks_back(depths, static_cast<uint32_t>(l), &prefix, &way_to_start)) {
      ++counted.walked_back;
      continue;
    }
    if (depths.entry[body] == h && clearing_header_met(l)) {
      ++counted.cleared_header;
      continue;
    }
    if (!bodies_tried) {
      bodies_tried = true;
      bodies = depths_from_bodies(cfg, depths, solver);
      if (bodies) bodies_disagreeing = reaching_disagreement(cfg, *bodies);
    }
    if (bodies && bodies->entry[body] == h &&
        (!bodies_disagreeing[body] || search->walks_back(*bodies, static_cast<uint32_t>(l)))) {
      ++counted.from_bodies;
      continue;
    }
    if (!sides_tried) {
      sides_tried = true;
      sides = depths_without_side_entries(cfg, innermost, solver, sides_blocked);
    }
    if (sides && !sides_blocked[l] && sides->entry[body] == h &&
        search->walks_back(*sides, static_cast<uint32_t>(l))) {
      ++counted.without_side_entries;
      continue;
    }
    auto in_range = [&](uint32_t node) { return cfg.nodes[node] >= loop.body && cfg.nodes[node] < loop.exit; };
    bool settled = false;
    Depth back = Depth::unreached();
    if (ranges[l].closed_in && depths.entry[body] == h) {
      bool outside_reached = false;  // an outside predecessor may be reached from the body
      for (uint32_t p : cfg.pred(body)) {
        if (in_range(p))
          back = join(back, depths.exit[p]);
        else if (!ranges[l].closed_out && component[p] == component[body])
          outside_reached = true;
      }
      settled = !outside_reached || back.kind == Depth::Kind::Underflow || back == h;
    }
    if (!settled) {
      if (!height_tried[l]) try_height(h);
      if (height_settles[l]) {
        ++counted.same_height;
        continue;
      }
      solver.solve(body, h, cfg.node_index(loop.exit));
      back = Depth::unreached();
      for (uint32_t p : cfg.pred(body)) back = join(back, solver.exit(p));
    }
    ++(settled ? counted.read_off : counted.propagated);
    if (back.kind == Depth::Kind::Known && back.n != h.n) {
      if (stats != nullptr) *stats = counted;
      return std::unexpected(VerifyError::loop_stack_imbalance(loop.header_pc, h.n, back.n));
    }
  }
  if (stats != nullptr) *stats = counted;
  return {};
}

}  // namespace zeva
