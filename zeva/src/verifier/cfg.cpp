/*
 * Splits bytecode into basic blocks and links them into a control-flow graph stored in compressed
 * rows. CfgBuilder::build runs in a fixed order. First find_leaders walks the code once to collect
 * block starts and to pair each NEXT with the innermost open RANGE or ITER. Then the entry and
 * exit nodes are added, add_edges scans each block for its stack summary and last control
 * instruction and records edges as node pairs, and compress sorts those pairs into successor and
 * predecessor rows. Nodes are numbered in the order they are first named, so node order differs
 * from block order; lookups go through block_at_ for block starts and other_nodes_ for jump
 * targets that start no block.
 */
#include "verifier/cfg.hpp"

#include <algorithm>
#include <limits>

#include "verifier/code_walk.hpp"

namespace zeva {

// Opcodes whose table effect is the STACK_CLEAR marker empty the stack; any other table value
// passes through unchanged as the net change.
StackEffect stack_effect(Opcode op) {
  const int e = info(op).stack_effect;
  if (e == STACK_CLEAR) return {true, 0};
  return {false, e};
}

namespace {

// Result of one block scan: the stack summary plus the block's last control instruction and its
// offset, which add_edges uses to choose successors.
struct BlockScan {
  BlockSummary summary;
  std::optional<Instruction> control;  // last jump, loop or HALT instruction
  // Offset of `control`, meaningful only when `control` is set.
  uint64_t control_pc = 0;
};

// Instructions that decide where execution goes next; find_leaders starts a block after each of
// these except HALT, which it only records.
bool is_control(Opcode op) {
  switch (op) {
    case Opcode::JUMP1:
    case Opcode::JUMP2:
    case Opcode::JUMPI1:
    case Opcode::JUMPI2:
    case Opcode::NEXT:
    case Opcode::RANGE:
    case Opcode::ITER:
    case Opcode::HALT: return true;
    default: return false;
  }
}

// Summarizes code[start, end) in one pass. Until the first clear, `need` tracks how far the
// running delta drops below the entry depth. After a clear the block no longer depends on its
// entry, so any dip below zero marks it Underflows. Example with effects -2, +1, clear, +3: delta
// goes to -2 (need 2), then -1, clears to 0 and ends at 3, giving Cleared with exit_depth 3 and
// need 2.
BlockScan scan_block(std::span<const uint8_t> code, size_t start, size_t end) {
  BlockScan out;
  // An empty or out-of-range span yields a default Relative summary with no control instruction.
  if (end <= start || end > code.size()) return out;
  int64_t delta = 0;
  uint64_t need = 0;
  bool cleared = false;
  bool negative = false;
  // walk_code stops at the first byte that does not decode, so only the decodable prefix of the
  // block is summarized.
  walk_code(code, start, end, [&](uint64_t pc, const Instruction& ins) {
    const Opcode op = ins.op;
    if (is_control(op)) {
      out.control = ins;
      out.control_pc = pc;
    }
    const StackEffect e = stack_effect(op);
    if (e.clear) {
      // A deficit reached before the first clear must still be present on entry; later clears
      // reset delta but never lower `need`.
      if (!cleared && delta < 0) need = std::max(need, static_cast<uint64_t>(-delta));
      cleared = true;
      delta = 0;
      negative = false;
      return true;
    }
    delta += e.delta;
    // After a clear the depth is absolute, so a negative delta means popping an empty stack
    // whatever the entry depth was.
    if (cleared) {
      if (delta < 0) negative = true;
    } else if (delta < 0) {
      need = std::max(need, static_cast<uint64_t>(-delta));
    }
    return true;
  });
  BlockSummary& s = out.summary;
  // `negative` is reset at every clear, so only a dip after the last clear makes the block
  // Underflows; Underflows outranks Cleared.
  s.kind = negative ? SummaryKind::Underflows : cleared ? SummaryKind::Cleared : SummaryKind::Relative;
  // A block would need more than 2^31 instructions to leave the 32-bit range.
  s.delta = static_cast<int32_t>(
      std::clamp<int64_t>(delta, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  // In the Cleared case delta never went negative after the last clear, so the cast yields a
  // non-negative depth.
  if (s.kind == SummaryKind::Cleared) s.exit_depth = static_cast<uint64_t>(delta);
  s.need = need;
  return out;
}

}  // namespace

BlockSummary summarize_block(std::span<const uint8_t> code, size_t start, size_t end) {
  return scan_block(code, start, end).summary;
}

// block_at_ has one slot per offset up to and including the code length, so any larger offset is
// not a block.
uint32_t ControlFlowGraph::block_index(uint64_t block) const {
  return block < block_at_.size() ? block_at_[block] : NONE;
}

// Block starts resolve through the dense table; only targets that start no block fall back to the
// map.
uint32_t ControlFlowGraph::node_index(uint64_t block) const {
  const uint32_t bi = block_index(block);
  if (bi != NONE) return block_node_[bi];
  auto it = other_nodes_.find(block);
  return it == other_nodes_.end() ? NONE : it->second;
}

// `node` must be below node_count(), since succ_begin_ holds node_count() + 1 row starts.
std::span<const uint32_t> ControlFlowGraph::succ(uint32_t node) const {
  return std::span(succ_).subspan(succ_begin_[node], succ_begin_[node + 1] - succ_begin_[node]);
}

std::span<const uint32_t> ControlFlowGraph::pred(uint32_t node) const {
  return std::span(pred_).subspan(pred_begin_[node], pred_begin_[node + 1] - pred_begin_[node]);
}

// Nodes added for offsets that start no block have no summary.
const BlockSummary* ControlFlowGraph::node_summary(uint32_t node) const {
  const uint32_t bi = node_block_[node];
  return bi == NONE ? nullptr : &block_summaries[bi];
}

// Translates node indices back to offsets; an offset that is not a node gives an empty list, and a
// duplicated edge shows up as a repeated offset.
std::vector<uint64_t> ControlFlowGraph::successors(uint64_t block) const {
  std::vector<uint64_t> out;
  const uint32_t n = node_index(block);
  if (n != NONE)
    for (uint32_t s : succ(n)) out.push_back(nodes[s]);
  return out;
}

std::vector<uint64_t> ControlFlowGraph::predecessors(uint64_t block) const {
  std::vector<uint64_t> out;
  const uint32_t n = node_index(block);
  if (n != NONE)
    for (uint32_t p : pred(n)) out.push_back(nodes[p]);
  return out;
}

// Keyed by block rather than node, so a block that no edge made into a node still has a summary.
std::optional<BlockSummary> ControlFlowGraph::summary(uint64_t block) const {
  const uint32_t bi = block_index(block);
  if (bi == NONE) return std::nullopt;
  return block_summaries[bi];
}

class CfgBuilder {
 public:
  CfgBuilder(std::span<const uint8_t> code, std::span<const size_t> targets) : code_(code), targets_(targets) {}

  ControlFlowGraph build() {
    find_leaders();
    g_.entry = 0;
    // With a HALT, the exit is the block holding the last HALT: upper_bound finds the first block
    // start past it, and the start before that always exists because 0 is a block. Example: blocks
    // {0, 4, 9} with the last HALT at 6 give exit 4. Without a HALT the last block is the exit.
    g_.exit = last_halt_ ? *(std::upper_bound(g_.blocks.begin(), g_.blocks.end(), *last_halt_) - 1) : g_.blocks.back();
    g_.block_node_.assign(g_.blocks.size(), ControlFlowGraph::NONE);
    // Adding the entry first makes it node 0; the exit becomes node 1 unless it is block 0 itself.
    add_node(0);
    add_node(g_.exit);
    add_edges();
    compress();
    return std::move(g_);
  }

 private:
  struct HeaderLoop {
    uint64_t header_pc, body, exit;
  };
  struct NextBody {
    uint64_t next_pc, body;
  };

  // Leaders are offset 0, every TARGET, and the offset after each jump, RANGE, ITER and NEXT. Each
  // NEXT closes the innermost open RANGE or ITER, giving a body (the byte after the header) and an
  // exit (the byte after the NEXT). A NEXT with nothing open pairs with nothing, and headers still
  // open at the end get no loop entry.
  void find_leaders() {
    std::vector<uint64_t> leaders{0};
    struct Open {
      uint64_t header_pc, body;
    };
    std::vector<Open> open;
    walk_code(code_, 0, code_.size(), [&](uint64_t pc, const Instruction& ins) {
      const uint64_t next = pc + ins.length();
      switch (ins.op) {
        case Opcode::TARGET: leaders.push_back(pc); break;
        case Opcode::JUMP1:
        case Opcode::JUMPI1:
        case Opcode::JUMP2:
        case Opcode::JUMPI2: leaders.push_back(next); break;
        case Opcode::RANGE:
        case Opcode::ITER:
          leaders.push_back(next);
          open.push_back({pc, next});
          break;
        case Opcode::NEXT:
          leaders.push_back(next);
          if (!open.empty()) {
            const Open o = open.back();
            open.pop_back();
            body_of_next_.push_back({pc, o.body});
            loop_of_header_.push_back({o.header_pc, o.body, next});
          }
          break;
        case Opcode::HALT: last_halt_ = pc; break;
        default: break;
      }
      return true;
    });
    // A leader can repeat, as with a TARGET right after a jump, and can equal the code length when
    // a control instruction ends the code.
    std::sort(leaders.begin(), leaders.end());
    leaders.erase(std::unique(leaders.begin(), leaders.end()), leaders.end());
    g_.blocks = std::move(leaders);
    // One extra slot so that a block starting at the code length can be looked up.
    g_.block_at_.assign(code_.size() + 1, ControlFlowGraph::NONE);
    for (size_t i = 0; i < g_.blocks.size(); ++i) g_.block_at_[g_.blocks[i]] = static_cast<uint32_t>(i);
    // Pairs were recorded as each NEXT was seen, so body_of_next_ is already ascending by NEXT
    // offset; loop_of_header_ is sorted by header so add_edges can binary-search it.
    std::sort(loop_of_header_.begin(), loop_of_header_.end(),
              [](const HeaderLoop& a, const HeaderLoop& b) { return a.header_pc < b.header_pc; });
  }

  // Returns the node index of an offset and creates it on first use, so later calls for the same
  // offset return the same index.
  uint32_t add_node(uint64_t offset) {
    const uint32_t bi = g_.block_index(offset);
    uint32_t* slot = nullptr;
    if (bi != ControlFlowGraph::NONE) {
      slot = &g_.block_node_[bi];
    } else {
      slot = &g_.other_nodes_.try_emplace(offset, ControlFlowGraph::NONE).first->second;
    }
    if (*slot == ControlFlowGraph::NONE) {
      *slot = static_cast<uint32_t>(g_.nodes.size());
      g_.nodes.push_back(offset);
      g_.node_block_.push_back(bi);
    }
    return *slot;
  }

  // Pairs are not de-duplicated, so a conditional jump whose target is its own fall-through block
  // adds the same pair twice.
  void edge(uint64_t u, uint64_t v) {
    const uint32_t a = add_node(u);
    const uint32_t b = add_node(v);
    edges_.push_back({a, b});
  }

  // Blocks are visited in ascending order, so block_summaries stays parallel to `blocks` and loops
  // are recorded by ascending header block. `t` is the next block start, or the code length for
  // the last block, which has no fall-through.
  void add_edges() {
    const uint64_t len = code_.size();
    const size_t count = g_.blocks.size();
    g_.block_summaries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t u = g_.blocks[i];
      const uint64_t t = i + 1 < count ? g_.blocks[i + 1] : len;
      const BlockScan s = scan_block(code_, u, t);
      g_.block_summaries.push_back(s.summary);
      if (!s.control) {
        if (t < len) edge(u, t);
        continue;
      }
      const Instruction& c = *s.control;
      switch (c.op) {
        case Opcode::JUMP1:
        case Opcode::JUMP2:
          // A label outside the target table gives the jump no successor.
          if (c.label < targets_.size()) edge(u, targets_[c.label]);
          break;
        case Opcode::JUMPI1:
        case Opcode::JUMPI2:
          if (c.label < targets_.size()) edge(u, targets_[c.label]);
          if (t < len) edge(u, t);
          break;
        case Opcode::RANGE:
        case Opcode::ITER: {
          auto it = std::lower_bound(loop_of_header_.begin(), loop_of_header_.end(), s.control_pc,
                                     [](const HeaderLoop& h, uint64_t pc) { return h.header_pc < pc; });
          if (it != loop_of_header_.end() && it->header_pc == s.control_pc) {
            edge(u, it->body);
            edge(u, it->exit);
            g_.loops.push_back({s.control_pc, u, it->body, it->exit});
          } else {
            // A RANGE or ITER with no matching NEXT falls through like plain code.
            edge(u, t);
          }
          break;
        }
        case Opcode::NEXT: {
          auto it = std::lower_bound(body_of_next_.begin(), body_of_next_.end(), s.control_pc,
                                     [](const NextBody& n, uint64_t pc) { return n.next_pc < pc; });
          // NEXT branches back to its loop body and also falls through into the next block, which
          // is the loop's exit.
          if (it != body_of_next_.end() && it->next_pc == s.control_pc) edge(u, it->body);
          if (t < len) edge(u, t);
          break;
        }
        // HALT ends the block with no successors, even when instructions follow it inside the
        // block.
        default: break;  // HALT
      }
    }
  }

  // Stable counting sort of the edge list into rows, so each row keeps the
  // order its edges were added in.
  static void rows(const std::vector<std::pair<uint32_t, uint32_t>>& edges, size_t n, bool by_source,
                   std::vector<uint32_t>& begin, std::vector<uint32_t>& items) {
    // Counts each row's size one slot to the right, prefix-sums the counts into row starts, then
    // places items with a cursor per row. Example: edges (0,1), (0,2), (1,2) over 3 nodes by
    // source give begin {0, 2, 3, 3} and items {1, 2, 2}.
    begin.assign(n + 1, 0);
    for (const auto& [a, b] : edges) ++begin[(by_source ? a : b) + 1];
    for (size_t i = 0; i < n; ++i) begin[i + 1] += begin[i];
    items.resize(edges.size());
    std::vector<uint32_t> fill(begin.begin(), begin.end() - 1);
    for (const auto& [a, b] : edges) {
      if (by_source)
        items[fill[a]++] = b;
      else
        items[fill[b]++] = a;
    }
  }

  void compress() {
    // Both directions come from the same edge list, so the predecessor and successor rows hold the
    // same multiset of edges.
    rows(edges_, g_.nodes.size(), true, g_.succ_begin_, g_.succ_);
    rows(edges_, g_.nodes.size(), false, g_.pred_begin_, g_.pred_);
  }

  std::span<const uint8_t> code_;
  std::span<const size_t> targets_;
  ControlFlowGraph g_;
  // The walk runs in ascending offset order, so each HALT overwrites the previous one and the last
  // one remains.
  std::optional<uint64_t> last_halt_;
  std::vector<HeaderLoop> loop_of_header_;
  std::vector<NextBody> body_of_next_;  // ascending NEXT offset
  std::vector<std::pair<uint32_t, uint32_t>> edges_;
};

// Only empty code yields nullopt; any other input, even bytes that fail to decode, gives at least
// the block at 0.
std::optional<ControlFlowGraph> build_cfg(std::span<const uint8_t> code, std::span<const size_t> targets) {
  if (code.empty()) return std::nullopt;
  return CfgBuilder(code, targets).build();
}

}  // namespace zeva
