/*
 * Infers, for every graph node, the kinds of value each register may hold on entry, and checks
 * each instruction's reads against them. SolvedTypes chains the steps in member order: node
 * blocks, per-node write lists, a column layout, and a TypeState. The layout gives each written
 * register its own byte and all unwritten registers one shared byte. TypeState's worklist solve
 * joins predecessor exits and applies each block's writes until no stored exit changes.
 * register_entry_states expands the solved columns back to 256 registers, and check_register_types
 * replays each block's instructions from its entry state.
 */
#include "verifier/register_types.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "verifier/node_blocks.hpp"
#include "verifier/work_list.hpp"

namespace zeva {

namespace {

using T = RegType;

// Kinds in one nonzero family join to a wider kind. Family 0 holds Int and the non-kind values,
// which never join into AnyVec or ModelOrSample.
constexpr int family(T t) {
  switch (t) {
    case T::VecInt:
    case T::VecTnmx:
    case T::AnyVec: return 1;
    case T::Model:
    case T::Sample:
    case T::ModelOrSample: return 2;
    default: return 0;
  }
}

// The join as its table states it.
constexpr T join_rule(T a, T b) {
  if (a == b) return a;
  if (a == T::Unconstrained) return b;
  if (b == T::Unconstrained) return a;
  if (a == T::Unset || b == T::Unset) return T::Unconstrained;
  const int fa = family(a);
  // E.g. VecInt with VecTnmx gives AnyVec, and Model with ModelOrSample gives ModelOrSample. Int
  // with a different kind, or a kind with Conflicting, gives Conflicting.
  if (fa != 0 && fa == family(b)) return fa == 1 ? T::AnyVec : T::ModelOrSample;
  return T::Conflicting;
}

constexpr uint8_t U = static_cast<uint8_t>(T::Unconstrained);
constexpr uint8_t UNSET = static_cast<uint8_t>(T::Unset);
constexpr uint8_t KINDS = 0x1F;
constexpr uint8_t INT_BITS = 0x01, VEC_BITS = 0x06, MS_BITS = 0x18;

// The same join on the bit encoding: union; kinds of two families give
// Conflicting; Unset with any kind gives Unconstrained.
constexpr uint8_t join_bits(uint8_t a, uint8_t b) {
  const uint8_t u = a | b;
  if (u & UNSET) return (u & KINDS) ? U : UNSET;
  // E.g. Int 0x01 with VecInt 0x02 makes 0x03, which is two families, so the result is 0x1F,
  // Conflicting. VecInt with VecTnmx stays in one family and gives 0x06.
  const int families = ((u & INT_BITS) != 0) + ((u & VEC_BITS) != 0) + ((u & MS_BITS) != 0);
  return families > 1 ? KINDS : u;
}

constexpr bool join_bits_is_join_rule() {
  for (T a : ALL_REG_TYPES)
    for (T b : ALL_REG_TYPES)
      if (join_bits(static_cast<uint8_t>(a), static_cast<uint8_t>(b)) != static_cast<uint8_t>(join_rule(a, b)))
        return false;
  return true;
}
// All 100 ordered pairs are compared while compiling, so a change to the enum's bits that breaks
// the bitwise join stops the build.
static_assert(join_bits_is_join_rule());

// Sixteen registers at a time.
using Lanes = uint8_t __attribute__((vector_size(16)));
constexpr size_t LANES = 16;

inline Lanes load(const uint8_t* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(uint8_t* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
inline Lanes is_set(Lanes v) { return (Lanes)(v != 0); }

// This is join_bits on sixteen bytes at once, without branches. is_set turns each lane into 0xFF
// or 0x00, and the masks choose per lane between the plain union, Conflicting where two families
// meet, and Unset or Unconstrained for lanes with the Unset bit.
inline Lanes join_lanes(Lanes a, Lanes b) {
  const Lanes u = a | b;
  const Lanes i = is_set(u & INT_BITS), v = is_set(u & VEC_BITS), m = is_set(u & MS_BITS);
  const Lanes cross = (i & v) | (i & m) | (v & m);
  const Lanes joined = (u & ~cross) | (cross & KINDS);
  const Lanes unset = is_set(u & UNSET);
  const Lanes only_unset = (Lanes)((u & KINDS) == 0) & UNSET;
  return (joined & ~unset) | (unset & only_unset);
}

RegType written_type(Wr w) {
  switch (w) {
    case Wr::Int: return T::Int;
    case Wr::Unconstrained: return T::Unconstrained;
    case Wr::Unset: return T::Unset;
    case Wr::Model: return T::Model;
    case Wr::Sample: return T::Sample;
    case Wr::VecInt: return T::VecInt;
    case Wr::VecTnmx: return T::VecTnmx;
    case Wr::None: break;
  }
  return T::Unconstrained;
}

template <class Get>
std::expected<void, VerifyError> check_reads_with(const Instruction& ins, uint64_t pc, Get&& get) {
  const RegReads rs = reads(ins);
  for (uint8_t i = 0; i < rs.count; ++i) {
    const RegRead r = rs.items[i];
    const RegType t = get(r.reg);
    if (t == T::Unset) return std::unexpected(VerifyError::read_unset_register(pc, r.reg));
    if (!accepts(r.req, t))
      return std::unexpected(VerifyError::register_type_mismatch(pc, r.reg, requirement_name(r.req), type_name(t)));
  }
  return {};
}

// Registers that no block writes evolve identically (Unset from the entry,
// Unconstrained elsewhere), so they share one column; a state is as wide as
// the registers the program writes plus that shared column, padded to whole
// lanes with Unconstrained, which every join leaves alone.
struct Columns {
  std::array<uint16_t, 256> of{};
  size_t width = 0;   // columns in use
  size_t stride = 0;  // bytes per state
};

// E.g. a program writing only r3 and r200 puts them in columns 0 and 1 and every other register in
// column 2, for width 3 and stride 16. With all 256 written there is no shared column and the
// stride is 256.
Columns columns_for(const WriteLists& wl) {
  std::array<bool, 256> written{};
  for (const RegWrite& w : wl.writes) written[w.reg] = true;
  Columns c;
  for (int r = 0; r < 256; ++r)
    if (written[r]) c.of[r] = static_cast<uint16_t>(c.width++);
  const size_t shared = c.width;
  bool any_unwritten = false;
  for (int r = 0; r < 256; ++r) {
    if (!written[r]) {
      c.of[r] = static_cast<uint16_t>(shared);
      any_unwritten = true;
    }
  }
  if (any_unwritten) ++c.width;
  c.stride = (c.width + LANES - 1) / LANES * LANES;
  return c;
}

// Nodes that lie on a cycle of the graph (Tarjan's components, iteratively).
std::vector<bool> nodes_on_cycles(const ControlFlowGraph& cfg) {
  constexpr uint32_t UNSEEN = UINT32_MAX;
  const size_t n = cfg.node_count();
  std::vector<bool> out(n, false);
  std::vector<uint32_t> index(n, UNSEEN), low(n, 0), stack, next_edge(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<uint32_t> path;
  uint32_t counter = 0;
  // Marks nodes that have an edge to themselves or lie in a strongly connected component of two or
  // more nodes. path stands in for the recursion, and next_edge keeps where each node's successor
  // scan resumes.
  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != UNSEEN) continue;
    path.push_back(root);
    while (!path.empty()) {
      const uint32_t v = path.back();
      if (index[v] == UNSEEN) {
        index[v] = low[v] = counter++;
        stack.push_back(v);
        on_stack[v] = true;
      }
      const auto succ = cfg.succ(v);
      if (next_edge[v] < succ.size()) {
        const uint32_t w = succ[next_edge[v]++];
        if (w == v) out[v] = true;
        if (index[w] == UNSEEN)
          path.push_back(w);
        else if (on_stack[w])
          low[v] = std::min(low[v], index[w]);
        continue;
      }
      path.pop_back();
      if (!path.empty()) low[path.back()] = std::min(low[path.back()], low[v]);
      if (low[v] != index[v]) continue;
      // v roots a component. Only if nodes lie above it on the stack does the component hold more
      // than v, so a lone v is marked only by the self-edge test.
      const bool component = stack.back() != v;
      uint32_t w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack[w] = false;
        if (component) out[w] = true;
      } while (w != v);
    }
  }
  return out;
}

class TypeState {
 public:
  TypeState(const ControlFlowGraph& cfg, const WriteLists& wl, const Columns& cols)
      : cfg_(cfg),
        wl_(wl),
        cols_(cols),
        w_(cols.stride),
        exits_(cfg.node_count() * w_, U),
        on_cycle_(nodes_on_cycles(cfg)),
        changes_(cfg.node_count(), 0),
        watch_slot_(cfg.node_count(), NOT_WATCHED) {
    if (cfg.node_count() > 0) unset_state(&exits_[0]);  // node 0 is the entry
  }

  // The fold follows pred order, which matters because the join is not associative. Int, Unset,
  // VecInt joined left to right give VecInt, but joining Unset with VecInt first and then Int
  // gives Int. Node 0 ignores any predecessors and starts all Unset.
  void entry_state(uint32_t node, uint8_t* out) const {
    if (node == 0) {
      unset_state(out);
      return;
    }
    const auto preds = cfg_.pred(node);
    if (preds.empty()) {
      std::fill_n(out, w_, U);
      return;
    }
    // Folding from all-Unconstrained, the first join is a copy.
    std::memcpy(out, &exits_[preds[0] * w_], w_);
    for (size_t i = 1; i < preds.size(); ++i) {
      const uint8_t* e = &exits_[preds[i] * w_];
      for (size_t c = 0; c < w_; c += LANES) store(out + c, join_lanes(load(out + c), load(e + c)));
    }
  }

  void solve() {
    std::vector<uint8_t> state(w_);
    WorkList work(cfg_.node_count());
    while (!work.empty()) {
      const uint32_t n = work.pop();
      entry_state(n, state.data());
      transfer(n, state.data());
      if (store_exit(n, state.data()))
        for (uint32_t s : cfg_.succ(n)) work.push(s);
    }
  }

  bool all_unconstrained(const uint8_t* s) const {
    Lanes any{};
    for (size_t c = 0; c < w_; c += LANES) any |= load(s + c);
    for (size_t i = 0; i < LANES; ++i)
      if (any[i] != U) return false;
    return true;
  }

 private:
  static constexpr uint32_t NOT_WATCHED = UINT32_MAX;
  static constexpr uint8_t PINNED = TYPE_STATE_CHANGE_LIMIT + 1;

  // Padding past width stays Unconstrained, e.g. width 3 with stride 16 gives three Unset bytes
  // then thirteen zeros.
  void unset_state(uint8_t* s) const {
    std::fill_n(s, w_, U);
    std::fill_n(s, cols_.width, UNSET);
  }

  void transfer(uint32_t n, uint8_t* s) const {
    // A node entered with all Unconstrained, such as one with no predecessors, keeps an
    // all-Unconstrained exit. Every join passes over that exit, so the node's writes never reach
    // its successors, and check_register_types skips its block.
    if (all_unconstrained(s)) return;
    for (const RegWrite& wr : wl_.of(n)) s[cols_.of[wr.reg]] = static_cast<uint8_t>(wr.value);
  }

  bool store_exit(uint32_t n, uint8_t* s) {
    uint8_t* stored = &exits_[n * w_];
    if (watch_slot_[n] != NOT_WATCHED) return store_watched(s, stored, &counts_[watch_slot_[n]]);
    if (std::memcmp(s, stored, w_) == 0) return false;
    std::memcpy(stored, s, w_);
    // Only nodes on a cycle count whole-state changes. The sixteenth change gives the node w_
    // zeroed counters at the end of counts_, reached through watch_slot_.
    if (on_cycle_[n] && ++changes_[n] == TYPE_STATE_WATCH_AFTER) {
      watch_slot_[n] = static_cast<uint32_t>(counts_.size());
      counts_.resize(counts_.size() + w_, 0);
    }
    return true;
  }

  // A watched node counts changes per register and pins a register to
  // Unconstrained once it has used up its changes.
  bool store_watched(const uint8_t* s, uint8_t* stored, uint8_t* count) const {
    bool changed = false;
    for (size_t c = 0; c < w_; ++c) {
      uint8_t v = count[c] == PINNED ? U : s[c];
      if (v == stored[c]) continue;
      // E.g. a column swinging between Int and VecInt changes 64 times. The next change marks it
      // PINNED and stores Unconstrained, after which it always reads as Unconstrained and never
      // changes again.
      if (count[c] == TYPE_STATE_CHANGE_LIMIT) {
        count[c] = PINNED;
        v = U;
        if (v == stored[c]) continue;
      } else {
        ++count[c];
      }
      stored[c] = v;
      changed = true;
    }
    return changed;
  }

  const ControlFlowGraph& cfg_;
  const WriteLists& wl_;
  const Columns& cols_;
  size_t w_;
  std::vector<uint8_t> exits_;        // node-major, `stride` bytes per node
  std::vector<bool> on_cycle_;        // only nodes on a cycle can swing for ever
  std::vector<uint16_t> changes_;     // exit changes per node, until watched
  std::vector<uint32_t> watch_slot_;  // node -> its counters in `counts_`
  std::vector<uint8_t> counts_;       // changes per register of watched nodes
};

struct SolvedTypes {
  std::vector<NodeBlock> blocks;
  WriteLists writes;
  Columns cols;
  TypeState state;

  // Members initialise in declaration order and each reads the one before it, while state keeps
  // references to writes and cols, so the member order must not change.
  SolvedTypes(const Program& program, const ControlFlowGraph& cfg)
      : blocks(node_blocks(cfg, program.code.size())),
        writes(write_lists(program.code, blocks, cfg.node_count())),
        cols(columns_for(writes)),
        state(cfg, writes, cols) {
    state.solve();
  }
};

}  // namespace

RegType join(RegType a, RegType b) {
  return static_cast<RegType>(join_bits(static_cast<uint8_t>(a), static_cast<uint8_t>(b)));
}

std::string_view type_name(RegType t) {
  switch (t) {
    case T::Int: return "int";
    case T::VecInt: return "vec<int>";
    case T::VecTnmx: return "vec<tnmx>";
    case T::Model: return "model";
    case T::Sample: return "sample";
    case T::ModelOrSample: return "model or sample";
    case T::AnyVec: return "vec<int> or vec<tnmx>";
    case T::Conflicting: return "conflicting types";
    case T::Unset:
    case T::Unconstrained: break;
  }
  // Unset and Unconstrained get no text. check_reads_with reports Unset as ReadUnsetRegister and
  // accepts lets Unconstrained through, so neither appears in a mismatch.
  return "";
}

std::string_view requirement_name(Req r) {
  switch (r) {
    case Req::Int: return "int";
    case Req::VecInt: return "vec<int>";
    case Req::Vec: return "vec";
    case Req::Model: return "model";
    case Req::Sample: return "sample";
    case Req::ModelOrSample: return "model or sample";
    case Req::None:
    case Req::Any: break;
  }
  return "";
}

bool accepts(Req r, RegType t) {
  // Unconstrained meets every requirement. Vec takes VecInt, VecTnmx and AnyVec, Int rejects
  // AnyVec, and every requirement except None and Any rejects Conflicting.
  if (t == T::Unconstrained) return true;
  switch (r) {
    case Req::None:
    case Req::Any: return t != T::Unset;
    case Req::Int: return t == T::Int;
    case Req::VecInt: return t == T::VecInt;
    case Req::Vec: return family(t) == 1;
    case Req::Model: return t == T::Model;
    case Req::Sample: return t == T::Sample;
    case Req::ModelOrSample: return family(t) == 2;
  }
  return false;
}

RegReads reads(const Instruction& ins) {
  RegReads out;
  const OpInfo& oi = info(ins.op);
  // Operand i pairs with the opcode's i-th read requirement, and the first None ends the list.
  for (uint8_t i = 0; i < 3; ++i) {
    if (oi.reads[i] == Req::None) break;
    out.items[out.count++] = {ins.regs[i], oi.reads[i]};
  }
  return out;
}

std::optional<RegWrite> write_of(const Instruction& ins) {
  const Wr w = info(ins.op).writes;
  if (w == Wr::None) return std::nullopt;
  return RegWrite{ins.regs[0], written_type(w)};
}

std::expected<void, VerifyError> check_reads(const Instruction& ins, uint64_t pc, const RegState& state) {
  return check_reads_with(ins, pc, [&](uint8_t r) { return state[r]; });
}

std::vector<RegState> register_entry_states(const Program& program, const ControlFlowGraph& cfg) {
  const SolvedTypes solved(program, cfg);
  std::vector<uint8_t> state(solved.cols.stride);
  std::vector<RegState> out(cfg.node_count());
  for (uint32_t n = 0; n < cfg.node_count(); ++n) {
    solved.state.entry_state(n, state.data());
    for (int r = 0; r < 256; ++r) out[n][r] = static_cast<RegType>(state[solved.cols.of[r]]);
  }
  return out;
}

std::expected<void, VerifyError> check_register_types(const Program& program, const ControlFlowGraph& cfg) {
  const SolvedTypes solved(program, cfg);
  const Columns& cols = solved.cols;
  std::vector<uint8_t> state(cols.stride);
  for (const NodeBlock& b : solved.blocks) {
    solved.state.entry_state(b.node, state.data());
    if (solved.state.all_unconstrained(state.data())) continue;
    std::expected<void, VerifyError> result;
    for_each_instruction(program.code, b, [&](uint64_t pc, const Instruction& ins) {
      // Reads are checked before the instruction's own write lands, so a register that is both
      // read and written is checked against its earlier type.
      result = check_reads_with(ins, pc, [&](uint8_t r) { return static_cast<RegType>(state[cols.of[r]]); });
      if (!result) return false;
      if (auto w = write_of(ins)) state[cols.of[w->reg]] = static_cast<uint8_t>(w->value);
      return true;
    });
    if (!result) return result;
  }
  return {};
}

}  // namespace zeva
