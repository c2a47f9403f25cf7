#include <gtest/gtest.h>

#include "verifier/cfg.hpp"
#include "verifier/register_types.hpp"
#include "verifier/verifier.hpp"
#include "verifier_test_code.hpp"

namespace zeva {
namespace {

using T = RegType;

struct Checked {
  Program program;
  ControlFlowGraph cfg;
};

Checked prepare(const std::string& text) {
  Checked c{testing::program(text), {}};
  auto g = build_cfg(c.program.code, c.program.targets);
  EXPECT_TRUE(g);
  if (g) c.cfg = std::move(*g);
  return c;
}

std::string types_result(const std::string& text) {
  const Checked c = prepare(text);
  auto r = check_register_types(c.program, c.cfg);
  return r ? "ok" : r.error().display();
}

std::string writes_result(const std::string& text) {
  const Checked c = prepare(text);
  auto r = check_definite_writes(c.program, c.cfg);
  return r ? "ok" : r.error().display();
}

RegState entry_of(const Checked& c, uint64_t block) {
  return register_entry_states(c.program, c.cfg).at(c.cfg.node_index(block));
}

TEST(RegTypeJoin, Table) {
  struct Case {
    T a, b, expected;
  };
  const Case cases[] = {
      {T::Int, T::Int, T::Int},
      {T::Unconstrained, T::Model, T::Model},
      {T::Unconstrained, T::Unset, T::Unset},
      {T::Unset, T::Int, T::Unconstrained},
      {T::Unset, T::Conflicting, T::Unconstrained},
      {T::VecInt, T::VecTnmx, T::AnyVec},
      {T::AnyVec, T::VecInt, T::AnyVec},
      {T::Model, T::Sample, T::ModelOrSample},
      {T::ModelOrSample, T::Sample, T::ModelOrSample},
      {T::Int, T::VecInt, T::Conflicting},
      {T::AnyVec, T::ModelOrSample, T::Conflicting},
      {T::Conflicting, T::Model, T::Conflicting},
      {T::Conflicting, T::Unconstrained, T::Conflicting},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join(c.a, c.b), c.expected);
    EXPECT_EQ(join(c.b, c.a), c.expected);
  }
  // Not associative, hence the fixed fold order.
  EXPECT_EQ(join(join(T::Int, T::Unset), T::Model), T::Model);
  EXPECT_EQ(join(T::Int, join(T::Unset, T::Model)), T::Int);
}

TEST(RegisterTypes, Requirements) {
  struct Case {
    const char* program;
    const char* result;
  };
  const Case cases[] = {
      {"LOAD r0", "register r0 read at byte 0x0000 before being written"},
      {"VEC r2; LOAD r2", "register r2 at byte 0x0002: expected int, got vec<int>"},
      {"VECX r1; VECLEN r1", "ok"},
      {"VECX r1; VECGET r1", "register r1 at byte 0x0002: expected vec<int>, got vec<tnmx>"},
      {"INPUT r4; GETQUAD r4", "ok"},
      {"DROP r4; OUTPUT r4", "register r4 read at byte 0x0002 before being written"},
      {"BQMX r1; ENERGY r1 r2", "register r2 read at byte 0x0002 before being written"},
      {"BSMX r1; ENERGY r1 r2", "register r1 at byte 0x0002: expected model, got sample"},
      {"BQMX r1; BSMX r2; ENERGY r1 r2", "ok"},
      {"VEC r1; VEC r2; BQMX r0; EQUALITY r0 r1 r3", "register r3 read at byte 0x0006 before being written"},
      {"VEC r1; VECX r2; BQMX r0; ATLEAST r0 r2", "register r2 at byte 0x0006: expected vec<int>, got vec<tnmx>"},
      {"VEC r1; SLACK r1 r1; LIDX r1; SLACK r1 r1", "register r1 at byte 0x0007: expected vec<int>, got int"},
      {"HALT; LOAD r0", "register r0 read at byte 0x0001 before being written"},
      {"STOW r9; LOAD r9", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(types_result(c.program), c.result) << c.program;
}

TEST(RegisterTypes, JoinedPathsWithTheirPrintedNames) {
  // Two paths to the TARGET: r1 set by the fall-through block or by the one before the jump.
  auto two_paths = [](const std::string& first, const std::string& second, const std::string& read) {
    return first + "; PUSH1 1; JUMPI1 0; " + second + "; TARGET; " + read;
  };
  struct Case {
    std::string program;
    const char* result;
  };
  const Case cases[] = {
      {two_paths("PUSH1 1; BQMX r1", "PUSH1 1; BSMX r1", "GETLINE r1"), "ok"},
      {two_paths("PUSH1 1; BQMX r1", "PUSH1 1; BSMX r1", "GETQUAD r1"),
       "register r1 at byte 0x000d: expected model, got model or sample"},
      {two_paths("PUSH1 1; STOW r1", "VEC r1", "LOAD r1"),
       "register r1 at byte 0x000b: expected int, got conflicting types"},
      {two_paths("VECX r1", "VEC r1", "VECLEN r1"), "ok"},
      {two_paths("VECX r1", "VEC r1", "VECPUSH r1"),
       "register r1 at byte 0x0009: expected vec<int>, got vec<int> or vec<tnmx>"},
      // Written on one path only: the type check accepts it, the write check does not.
      {two_paths("NOP", "PUSH1 5; STOW r3", "LOAD r3"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(types_result(c.program), c.result) << c.program;
  EXPECT_EQ(writes_result(two_paths("NOP", "PUSH1 5; STOW r3", "LOAD r3")),
            "register r3 read at byte 0x000a before being written");
  EXPECT_EQ(writes_result(two_paths("PUSH1 7; STOW r3", "PUSH1 5; STOW r3", "LOAD r3")), "ok");
}

TEST(RegisterTypes, PredecessorOrderDecidesTheFold) {
  // Three edges into the TARGET at 0x0e, from blocks holding r5 as int, unset and model.
  const std::string int_unset_model =
      "PUSH1 7; STOW r5; PUSH1 1; JUMPI1 0; DROP r5; PUSH1 1; JUMPI1 0; PUSH1 3; BQMX r5; TARGET; LOAD r5";
  const std::string model_unset_int =
      "PUSH1 3; BQMX r5; PUSH1 1; JUMPI1 0; DROP r5; PUSH1 1; JUMPI1 0; PUSH1 7; STOW r5; TARGET; LOAD r5";
  const Checked a = prepare(int_unset_model);
  EXPECT_EQ(entry_of(a, 18)[5], T::Model);
  EXPECT_EQ(types_result(int_unset_model), "register r5 at byte 0x0013: expected int, got model");
  const Checked b = prepare(model_unset_int);
  EXPECT_EQ(entry_of(b, 18)[5], T::Int);
  EXPECT_EQ(types_result(model_unset_int), "ok");
  EXPECT_EQ(writes_result(model_unset_int), "register r5 read at byte 0x0013 before being written");
}

TEST(RegisterTypes, UnreachedBlocksAreNotChecked) {
  // The TARGET block is reached only from the block after HALT, which nothing reaches.
  const Checked c = prepare("HALT; TARGET; LOAD r0; HALT; TARGET; JUMP1 0");
  EXPECT_EQ(entry_of(c, 1)[0], T::Unconstrained);
  EXPECT_EQ(types_result("HALT; TARGET; LOAD r0; JUMP1 0"), "ok");
  EXPECT_EQ(writes_result("HALT; TARGET; LOAD r0; JUMP1 0"), "ok");
}

TEST(RegisterTypes, LeadersThatAreNoNodesStayInsideTheBlockBefore) {
  // No edge touches the block after JUMP1, so its LOAD belongs to node 0's
  // block and is checked with r0 unset.
  const char* const program = "JUMP1 0; LOAD r0; HALT; TARGET; HALT";
  EXPECT_EQ(prepare(program).cfg.node_index(2), ControlFlowGraph::NONE);
  EXPECT_EQ(types_result(program), "register r0 read at byte 0x0002 before being written");
  EXPECT_EQ(writes_result(program), "register r0 read at byte 0x0002 before being written");
  // With a fall-through edge it is a node without predecessors, and not checked.
  EXPECT_EQ(types_result("JUMP1 0; LOAD r0; TARGET; HALT"), "ok");
}

TEST(RegisterTypes, LoopWritesReachTheBody) {
  EXPECT_EQ(types_result("PUSH1 0; PUSH1 3; RANGE; LIDX r0; LOAD r0; POP; NEXT; LOAD r0"), "ok");
  // Zero iterations leave r0 unwritten after the loop.
  EXPECT_EQ(writes_result("PUSH1 0; PUSH1 3; RANGE; LIDX r0; NEXT; LOAD r0"),
            "register r0 read at byte 0x0008 before being written");
  EXPECT_EQ(writes_result("PUSH1 0; PUSH1 3; RANGE; DROP r1; NEXT; STOW r1; LOAD r1"), "ok");
}

// As written, the type-state fixpoint never settles on this graph: with the
// FIFO order, r3 at the exits of the second loop's blocks keeps alternating
// between Unset and Unconstrained.
const char* const SWINGING = "RANGE; LIDX r3; TARGET; NEXT; RANGE; HALT; TARGET; NEXT; JUMP1 0";

TEST(RegisterTypes, SwingingFixpointSettlesToUnconstrained) {
  ASSERT_EQ(testing::code(SWINGING),
            (std::vector<uint8_t>{0x08, 0x05, 0x03, 0x00, 0x07, 0x08, 0xFF, 0x00, 0x07, 0x01, 0x00}));
  const Checked c = prepare(SWINGING);
  // r3 kept swinging at the second loop's blocks: Unconstrained there.
  EXPECT_EQ(entry_of(c, 6)[3], T::Unconstrained);
  EXPECT_EQ(entry_of(c, 9)[3], T::Unconstrained);
  EXPECT_EQ(entry_of(c, 3)[3], T::Int);
  EXPECT_EQ(entry_of(c, 6)[4], T::Unset);
  EXPECT_EQ(types_result(SWINGING), "ok");
  EXPECT_EQ(default_verifier().verify(c.program).error().display(), "stack underflow at byte 0x0000");
}

// Another swinging graph, with balanced stacks: the second loop's body jumps
// back into the first loop's body.
const std::string OWN_SWINGING =
    "TARGET; PUSH1 2; BQMX r1; PUSH1 0; PUSH1 2; RANGE; PUSH1 7; STOW r2; TARGET; NEXT; "
    "PUSH1 0; PUSH1 2; RANGE; JUMP1 1; NEXT; TARGET";

TEST(RegisterTypes, OwnSwingingGraph) {
  const Checked c = prepare(OWN_SWINGING);
  EXPECT_EQ(entry_of(c, 24)[2], T::Unconstrained);
  EXPECT_EQ(entry_of(c, 21)[2], T::Unconstrained);
  EXPECT_EQ(entry_of(c, 24)[1], T::Model);  // r1 never swings
  EXPECT_TRUE(default_verifier().verify(c.program));
  // The type check accepts r2 at the end, the write check still reports it.
  const std::string read = OWN_SWINGING + "; LOAD r2";
  EXPECT_EQ(types_result(read), "ok");
  EXPECT_EQ(default_verifier().verify(testing::program(read)).error().display(),
            "register r2 read at byte 0x0019 before being written");
}

}  // namespace
}  // namespace zeva
