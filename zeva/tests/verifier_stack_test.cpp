#include <gtest/gtest.h>

#include "verifier/cfg.hpp"
#include "verifier/stack_depth.hpp"
#include "verifier_test_code.hpp"

namespace zeva {
namespace {

using K = SummaryKind;

std::string stack_result(const std::string& text) {
  const Program p = testing::program(text);
  auto g = build_cfg(p.code, p.targets);
  EXPECT_TRUE(g);
  if (!g) return "no graph";
  auto r = check_stack_depth(*g);
  return r ? "ok" : std::string(r.error().name()) + ": " + r.error().display();
}

std::string repeat(const std::string& statement, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += statement + "; ";
  return s;
}

TEST(StackDepth, Transfer) {
  struct Case {
    Depth in;
    std::optional<BlockSummary> summary;
    Depth out;
  };
  const Case cases[] = {
      {Depth::unreached(), BlockSummary{K::Underflows, 0, 0, 0}, Depth::unreached()},
      {Depth::underflow(), BlockSummary{K::Cleared, 0, 3, 0}, Depth::underflow()},
      {Depth::known(4), std::nullopt, Depth::known(4)},
      {Depth::known(1), BlockSummary{K::Relative, 3, 0, 2}, Depth::underflow()},
      {Depth::known(2), BlockSummary{K::Relative, -2, 0, 2}, Depth::known(0)},
      {Depth::known(5), BlockSummary{K::Cleared, 1, 1, 0}, Depth::known(1)},
      {Depth::known(0), BlockSummary{K::Cleared, 1, 1, 1}, Depth::underflow()},
      {Depth::known(9), BlockSummary{K::Underflows, 0, 0, 0}, Depth::underflow()},
      {Depth::known(UINT64_MAX - 1), BlockSummary{K::Relative, 5, 0, 0}, Depth::known(UINT64_MAX)},
  };
  for (const auto& c : cases) {
    const BlockSummary* s = c.summary ? &*c.summary : nullptr;
    EXPECT_EQ(transfer(c.in, s), c.out);
  }
  EXPECT_EQ(join(Depth::unreached(), Depth::known(3)), Depth::known(3));
  EXPECT_EQ(join(Depth::known(7), Depth::known(3)), Depth::known(3));
  EXPECT_EQ(join(Depth::underflow(), Depth::known(3)), Depth::underflow());
  EXPECT_EQ(join(Depth::unreached(), Depth::underflow()), Depth::underflow());
}

TEST(StackDepth, BlockDepthsOfALoop) {
  const Program p = testing::program("PUSH1 0; PUSH1 3; RANGE; PUSH1 1; NEXT; HALT");
  const auto g = build_cfg(p.code, p.targets);
  ASSERT_TRUE(g);
  const BlockDepths d = block_depths(*g);
  // Nodes 0, 8 (exit), 5 (body); the body is entered with 0 and left with 1.
  ASSERT_EQ(g->nodes, (std::vector<uint64_t>{0, 8, 5}));
  EXPECT_EQ(d.entry, (std::vector<Depth>{Depth::known(0), Depth::known(0), Depth::known(0)}));
  EXPECT_EQ(d.exit, (std::vector<Depth>{Depth::known(0), Depth::known(0), Depth::known(1)}));
}

TEST(StackDepth, Checks) {
  struct Case {
    std::string program;
    const char* result;
  };
  const Case cases[] = {
      {"POP", "StackUnderflow: stack underflow at byte 0x0000"},
      {repeat("PUSH1 1", 8193) + "HALT", "StackOverflowRisk: potential stack overflow at byte 0x0000 (depth 8193)"},
      {repeat("PUSH1 1", 8192) + "HALT", "ok"},
      {"PUSH1 1; JUMPI1 0; PUSH1 5; TARGET; HALT",
       "StackDepthMismatch: stack depth mismatch at join point byte 0x0006: one path has depth 0, another has depth 1"},
      {"PUSH1 0; PUSH1 3; RANGE; PUSH1 1; NEXT; HALT",
       "LoopStackImbalance: loop starting at byte 0x0004 has non-zero stack effect (entry depth 0, exit depth 1)"},
      {"PUSH1 0; PUSH1 3; RANGE; LIDX r0; NEXT; HALT", "ok"},
      {"PUSH1 1; PUSH1 2; SCLR; POP", "StackUnderflow: stack underflow at byte 0x0000"},
      {"PUSH1 1; SCLR; PUSH1 2; HALT", "ok"},
      {"PUSH1 1; ADD; HALT", "ok"},
      // Back to the start: the entry is a join point and every path must arrive with 0.
      {"TARGET; PUSH1 1; PUSH1 1; JUMPI1 0; HALT",
       "StackDepthMismatch: stack depth mismatch at join point byte 0x0000: one path has depth 0, another has depth 1"},
      {"TARGET; PUSH1 1; JUMPI1 0; HALT", "ok"},
      // Unreached blocks are not reported.
      {"HALT; TARGET; POP; JUMP1 0", "ok"},
      // A mismatch is reported before an underflow in another block.
      {"PUSH1 1; JUMPI1 0; PUSH1 5; TARGET; HALT; TARGET; POP; POP; JUMP1 1",
       "StackDepthMismatch: stack depth mismatch at join point byte 0x0006: one path has depth 0, another has depth 1"},
      // Outer loop first, although the inner one is unbalanced too.
      {"PUSH1 0; PUSH1 2; RANGE; PUSH1 1; PUSH1 0; PUSH1 2; RANGE; PUSH1 1; NEXT; NEXT; HALT",
       "LoopStackImbalance: loop starting at byte 0x0004 has non-zero stack effect (entry depth 0, exit depth 1)"},
      // A loop that pops on every turn runs out; its underflowing back edge is
      // passed over at the join, and the exit block (0x0c) precedes it in node order.
      {"PUSH1 1; PUSH1 1; PUSH1 1; TARGET; POP; PUSH1 1; JUMPI1 0; HALT",
       "StackUnderflow: stack underflow at byte 0x000c"},
      // Underflow and overflow are checked in node order (0, 9, 4), not by offset.
      {"PUSH1 1; JUMPI1 1; POP; POP; HALT; TARGET; HALT; TARGET; POP; HALT",
       "StackUnderflow: stack underflow at byte 0x0009"},
      // A balanced loop whose body runs an inner loop.
      {"PUSH1 0; PUSH1 2; RANGE; PUSH1 0; PUSH1 2; RANGE; NEXT; NEXT; HALT", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(stack_result(c.program), c.result) << c.program.substr(0, 80);
}

}  // namespace
}  // namespace zeva
