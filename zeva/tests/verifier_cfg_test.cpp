/*
 * Tests the verifier's per-opcode stack effects and per-block stack summaries, then the
 * control-flow graph that build_cfg derives from code and target offsets. For the graph it checks
 * node order, successor and predecessor lists, the exit block, loop records, and summaries for
 * blocks that are not nodes. Programs are written as mnemonic text and assembled by shared testing
 * helpers.
 */
#include <gtest/gtest.h>

#include <map>

#include "verifier/cfg.hpp"
#include "verifier_test_code.hpp"

namespace zeva {
namespace {

using testing::code;
using Offsets = std::vector<uint64_t>;

// On a failed build this records a test failure and returns an empty graph, so the following
// expectations fail rather than touch an absent value.
ControlFlowGraph graph(const std::string& text) {
  const Program p = testing::program(text);
  auto g = build_cfg(p.code, p.targets);
  EXPECT_TRUE(g.has_value());
  return g.value_or(ControlFlowGraph{});
}

// The table groups mnemonics by net stack change. SCLR is checked on its own because it clears the
// stack (first field true), so seen starts at 1 and the final count must equal OPCODE_COUNT.
TEST(StackEffect, MatchesTheNetEffectTable) {
  const std::map<int, std::vector<std::string>> table = {
      {+1,
       {"LOAD", "PUSH1", "PUSH2", "PUSH3", "PUSH4", "PUSH5", "PUSH6", "PUSH7", "PUSH8", "COPY", "VECLEN", "ENERGY"}},
      {0, {"TARGET", "JUMP1",  "JUMP2",   "LIDX",   "LVAL",   "NEXT", "DROP", "SWAP", "SQR",
           "ABS",    "NEG",    "INC",     "DEC",    "BITLEN", "NOT",  "BNOT", "VEC",  "VECI",
           "VECX",   "VECGET", "GETLINE", "ROWSUM", "COLSUM", "NOP",  "HALT"}},
      {-1, {"JUMPI1", "JUMPI2", "STOW", "INPUT",   "OUTPUT",  "POP",     "ADD",     "SUB",    "MUL",
            "DIV",    "MOD",    "MIN",  "MAX",     "EQ",      "LT",      "GT",      "LTE",    "GTE",
            "AND",    "OR",     "XOR",  "BAND",    "BOR",     "BXOR",    "SHL",     "SHR",    "BQMX",
            "SQMX",   "BSMX",   "SSMX", "VECPUSH", "IDXTRIU", "GETQUAD", "ROWFIND", "COLFIND"}},
      {-2,
       {"RANGE", "ITER", "TNMX", "XSMX", "VECSET", "SLACK", "IDXGRID", "SETLINE", "ADDLINE", "RESIZE", "ONEHOTR",
        "ONEHOTC", "EQUALITY", "ATLEAST", "ATLEASTW", "REDUCE"}},
      {-3, {"SETQUAD", "ADDQUAD", "EXCLUDE", "IMPLIES"}},
  };
  int seen = 1;
  EXPECT_EQ(stack_effect(Opcode::SCLR), (StackEffect{true, 0}));
  for (const auto& [delta, names] : table) {
    for (const auto& name : names) {
      const auto op = opcode_from_mnemonic(name);
      ASSERT_TRUE(op) << name;
      EXPECT_EQ(stack_effect(*op), (StackEffect{false, delta})) << name;
      ++seen;
    }
  }
  EXPECT_EQ(seen, OPCODE_COUNT);
}

// The second field is the net change and the last the depth needed on entry. Example: "PUSH1 1;
// SETQUAD r0; PUSH1 1" goes 1, -2, -1, so the net change is -1 and it needs 2. After a clear,
// "SCLR; PUSH1 1; POP; POP" dips to -1 and underflows.
TEST(BlockSummary, Kinds) {
  struct Case {
    const char* block;
    BlockSummary expected;
  };
  using K = SummaryKind;
  const Case cases[] = {
      {"", {K::Relative, 0, 0, 0}},
      {"SCLR; POP", {K::Underflows, -1, 0, 0}},
      {"POP; SCLR; PUSH1 1", {K::Cleared, 1, 1, 1}},
      {"ADD; PUSH1 2", {K::Relative, 0, 0, 1}},
      {"SCLR; POP; SCLR; PUSH1 1", {K::Cleared, 1, 1, 0}},
      {"POP; POP; PUSH1 1; PUSH1 1; PUSH1 1", {K::Relative, 1, 0, 2}},
      {"PUSH1 1; SETQUAD r0; PUSH1 1", {K::Relative, -1, 0, 2}},
      // The need before the first clear counts; later dips only mark underflow.
      {"POP; POP; SCLR; PUSH1 1; POP; PUSH1 2", {K::Cleared, 1, 1, 2}},
      {"SCLR; PUSH1 1; POP; POP; PUSH1 4", {K::Underflows, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto bytes = code(c.block);
    EXPECT_EQ(summarize_block(bytes, 0, bytes.size()), c.expected) << c.block;
  }
  // Only the given range is summarised.
  const auto bytes = code("POP; PUSH1 1; PUSH1 1; POP");
  // Bytes 1 to 5 hold the two PUSH1 instructions only, so the net change is +2 with nothing
  // needed; both POPs lie outside.
  EXPECT_EQ(summarize_block(bytes, 1, 5), (BlockSummary{K::Relative, 2, 0, 0}));
}

TEST(Cfg, EmptyCodeHasNoGraph) { EXPECT_FALSE(build_cfg({}, {}).has_value()); }

// PUSH1 and JUMPI1 take two bytes each, so the target block starts at 4. The jump edge and the
// fall-through edge both lead there and are kept as two entries.
TEST(Cfg, ConditionalJumpToTheNextBlockKeepsBothEdges) {
  const auto g = graph("PUSH1 1; JUMPI1 0; TARGET; HALT");
  EXPECT_EQ(g.nodes, (Offsets{0, 4}));
  EXPECT_EQ(g.blocks, (Offsets{0, 4}));
  EXPECT_EQ(g.successors(0), (Offsets{4, 4}));
  EXPECT_EQ(g.predecessors(4), (Offsets{0, 0}));
  EXPECT_EQ(g.exit, 4u);
  EXPECT_TRUE(g.loops.empty());
}

// RANGE at 4 ends block 0, NEXT at 5 forms the body block, and HALT at 6 is the exit. Block 0 and
// the body both lead to 5 and 6. The loop record holds RANGE's offset 4, block 0, body 5 and exit
// 6.
TEST(Cfg, Loop) {
  const auto g = graph("PUSH1 0; PUSH1 3; RANGE; NEXT; HALT");
  EXPECT_EQ(g.nodes, (Offsets{0, 6, 5}));
  EXPECT_EQ(g.successors(0), (Offsets{5, 6}));
  EXPECT_EQ(g.successors(5), (Offsets{5, 6}));
  EXPECT_EQ(g.predecessors(5), (Offsets{0, 5}));
  EXPECT_EQ(g.predecessors(6), (Offsets{0, 5}));
  EXPECT_EQ(g.exit, 6u);
  EXPECT_EQ(g.loops, (std::vector<LoopInfo>{{4, 0, 5, 6}}));
}

// The inner RANGE at 9 ends the outer body block 5; its body is 10 and its exit 11, the outer NEXT
// block, which leads back to 5 and on to 12.
TEST(Cfg, NestedLoopsInHeaderOrder) {
  const auto g = graph("PUSH1 0; PUSH1 2; RANGE; PUSH1 0; PUSH1 2; RANGE; NEXT; NEXT; HALT");
  EXPECT_EQ(g.loops, (std::vector<LoopInfo>{{4, 0, 5, 12}, {9, 5, 10, 11}}));
  EXPECT_EQ(g.nodes, (Offsets{0, 12, 5, 10, 11}));
  EXPECT_EQ(g.successors(11), (Offsets{5, 12}));
  EXPECT_EQ(g.predecessors(5), (Offsets{0, 11}));
}

// Block 0 lists its jump target 9 before its fall-through 4, and nodes are numbered in an order
// set by the edges rather than by offset.
TEST(Cfg, NodeOrderFollowsEdgeOrderNotOffsets) {
  // 0: PUSH1 1; JUMPI1 1 | 4: PUSH1 2; POP | 7: TARGET; HALT | 9: TARGET; JUMP1 0 | 12: (empty)
  const auto g = graph("PUSH1 1; JUMPI1 1; PUSH1 2; POP; TARGET; HALT; TARGET; JUMP1 0");
  EXPECT_EQ(g.blocks, (Offsets{0, 4, 7, 9, 12}));
  EXPECT_EQ(g.nodes, (Offsets{0, 7, 9, 4}));
  EXPECT_EQ(g.successors(0), (Offsets{9, 4}));
  EXPECT_EQ(g.predecessors(7), (Offsets{4, 9}));
  // The empty block after the last jump is no node, but has a summary.
  EXPECT_EQ(g.node_index(12), ControlFlowGraph::NONE);
  EXPECT_EQ(g.summary(12), (BlockSummary{}));
  EXPECT_TRUE(g.successors(12).empty());
  EXPECT_FALSE(g.summary(3).has_value());
}

// With no HALT, the empty block after the last jump is the exit; it is a node even though nothing
// reaches it.
TEST(Cfg, ExitWithoutHaltIsTheLastBlock) {
  const auto g = graph("TARGET; PUSH1 1; JUMP1 0");
  EXPECT_EQ(g.blocks, (Offsets{0, 5}));
  EXPECT_EQ(g.exit, 5u);
  EXPECT_EQ(g.nodes, (Offsets{0, 5}));
  EXPECT_EQ(g.successors(0), (Offsets{0}));
  EXPECT_TRUE(g.predecessors(5).empty());
}

// HALT at 0 and JUMP1 at 1 share a block, and the unconditional jump leaves only the target edge
// to 3.
TEST(Cfg, LastControlInstructionDecides) {
  // HALT does not end a block; the JUMP1 after it gives the edges.
  const auto g = graph("HALT; JUMP1 0; TARGET; HALT");
  EXPECT_EQ(g.successors(0), (Offsets{3}));
  EXPECT_EQ(g.exit, 3u);
  // A block ending in HALT has no fall-through edge.
  const auto h = graph("PUSH1 1; HALT; TARGET; POP; HALT");
  EXPECT_TRUE(h.successors(0).empty());
  EXPECT_EQ(h.nodes, (Offsets{0, 3}));
}

// JUMPI1 7 names no target, so block 0 keeps only its fall-through to 4. The unmatched RANGE
// records no loop, and a stray NEXT just falls through.
TEST(Cfg, UnmatchedAndUndefinedGiveOnlyFallThrough) {
  // build_cfg does not fail on programs the structural pass rejects.
  const auto g = graph("PUSH1 1; JUMPI1 7; RANGE; PUSH1 1; HALT");
  EXPECT_EQ(g.successors(0), (Offsets{4}));
  EXPECT_EQ(g.successors(4), (Offsets{5}));
  EXPECT_TRUE(g.loops.empty());
  const auto n = graph("NEXT; HALT");
  EXPECT_EQ(n.successors(0), (Offsets{1}));
}

// Label 0 maps to offset 3 from the given list, a HALT that starts no block. It still becomes the
// jump's node, but it has no summary.
TEST(Cfg, TargetsThatStartNoBlockStillBecomeNodes) {
  // A hand-made target list that disagrees with the code.
  const auto bytes = code("JUMP1 0; HALT; HALT; HALT");
  const std::vector<size_t> targets = {3};
  const auto g = build_cfg(bytes, targets);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->successors(0), (Offsets{3}));
  EXPECT_NE(g->node_index(3), ControlFlowGraph::NONE);
  EXPECT_FALSE(g->summary(3).has_value());
}

}  // namespace
}  // namespace zeva
