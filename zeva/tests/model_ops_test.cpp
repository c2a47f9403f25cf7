// What a failed model or penalty instruction leaves behind in its registers;
// Python only sees the output slots, which a failed run never reaches.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "bytecode/builder.hpp"
#include "vm/vm.hpp"

namespace {

using zeva::Domain;
using zeva::Instruction;
using zeva::Opcode;
using zeva::RegVal;
using zeva::TnmxModel;
using zeva::VmError;

// One instruction of a test program: its immediates are pushed in order, then the opcode runs with
// these register operands.
struct Step {
  std::vector<int64_t> pushes;
  Opcode op;
  std::array<uint8_t, 3> regs{};
};

// Runs the steps on `vm`; returns the run's error kind (or nullopt).
std::optional<VmError::Kind> run(zeva::Vm& vm, std::initializer_list<Step> steps) {
  // Builds a fresh program on each call but runs it on the caller's vm, so registers set
  // beforehand or left by an earlier run carry into this one.
  zeva::Builder b;
  for (const Step& s : steps) {
    for (int64_t v : s.pushes) b.push_int(v);
    Instruction ins;
    ins.op = s.op;
    ins.regs = s.regs;
    b.emit(ins);
  }
  auto program = std::move(b).finish();
  EXPECT_TRUE(program.has_value());
  auto r = vm.run(*program);
  if (r) return std::nullopt;
  return r.error().kind;
}

// Precondition: the register holds a model; as_model's result is dereferenced without a check.
const TnmxModel& model(const zeva::Vm& vm, int reg) { return *vm.registers[reg].as_model(); }

// Linear terms as (index, coefficient) pairs, in the model's iteration order.
std::vector<std::pair<uint64_t, int64_t>> linear(const TnmxModel& m) {
  std::vector<std::pair<uint64_t, int64_t>> out;
  for (const auto& t : m.linear()) out.emplace_back(t.i, t.coef);
  return out;
}

TEST(ModelOps, EqualityGrowsBeforeTestingIndices) {
  zeva::Vm vm;
  vm.registers[0] = RegVal::of_model(TnmxModel(Domain::binary(), 2, 1, 2));
  vm.registers[1] = RegVal::of_vec_int({5, -1});
  vm.registers[2] = RegVal::of_vec_int({1, 1});
  EXPECT_EQ(run(vm, {{{0, 1}, Opcode::EQUALITY, {0, 1, 2}}}), VmError::Kind::IndexOutOfBounds);
  // The instruction failed on index -1, yet the model has already grown from size 2 to 6. It keeps
  // one row and no terms, and the index vector is unchanged.
  EXPECT_EQ(model(vm, 0).size(), 6u);
  EXPECT_EQ(model(vm, 0).rows(), 1u);
  EXPECT_EQ(model(vm, 0).linear_count() + model(vm, 0).quad_count(), 0u);
  EXPECT_EQ(*vm.registers[1].as_vec_int(), (std::vector<int64_t>{5, -1}));
}

TEST(ModelOps, PenaltyTermsAddedBeforeAnOverflowStay) {
  zeva::Vm vm;
  TnmxModel m(Domain::binary(), 3);
  m.set_linear(1, INT64_MAX);
  vm.registers[0] = RegVal::of_model(m);
  vm.registers[1] = RegVal::of_vec_int({0, 1, 2});
  vm.registers[2] = RegVal::of_vec_int({1, 1, 1});
  // Linear shares are 1 each with T = 0: index 0 takes it, index 1 overflows.
  EXPECT_EQ(run(vm, {{{0, 1}, Opcode::EQUALITY, {0, 1, 2}}}), VmError::Kind::ArithmeticOverflow);
  // Index 0 gained its share of 1; index 1 keeps INT64_MAX because the failed add changes nothing;
  // no quadratic term was written.
  EXPECT_EQ(linear(model(vm, 0)), (std::vector<std::pair<uint64_t, int64_t>>{{0, 1}, {1, INT64_MAX}}));
  EXPECT_EQ(model(vm, 0).quad_count(), 0u);

  // One-hot over a row whose second cell overflows: the first cell keeps -P.
  TnmxModel g(Domain::binary(), 4, 2, 2);
  g.set_linear(1, INT64_MIN);
  vm.registers[3] = RegVal::of_model(g);
  EXPECT_EQ(run(vm, {{{0, 1}, Opcode::ONEHOTR, {3}}}), VmError::Kind::ArithmeticOverflow);
  // Cell 0 keeps the -1 it received before cell 1's add overflowed against INT64_MIN.
  EXPECT_EQ(linear(model(vm, 3)), (std::vector<std::pair<uint64_t, int64_t>>{{0, -1}, {1, INT64_MIN}}));
  EXPECT_EQ(model(vm, 3).quad_count(), 0u);
}

TEST(ModelOps, ReduceGrowsJustBeforeAdding) {
  zeva::Vm vm;
  TnmxModel m(Domain::binary(), 2);
  m.set_quad(0, 2, INT64_MIN);  // the (i, y) term the second addition lands on
  vm.registers[0] = RegVal::of_model(m);
  // REDUCE with pushes 0, 1, 1 grows the model to size 3 and adds at (0, 1) and then at (0, 2),
  // where the second add overflows.
  EXPECT_EQ(run(vm, {{{0, 1, 1}, Opcode::REDUCE, {0}}}), VmError::Kind::ArithmeticOverflow);
  EXPECT_EQ(model(vm, 0).size(), 3u);
  EXPECT_EQ(model(vm, 0).get_quad(0, 1), 1);
  EXPECT_EQ(model(vm, 0).get_quad(0, 2), INT64_MIN);
  EXPECT_EQ(model(vm, 0).linear_count(), 0u);
  // The three pushed operands were popped even though the instruction failed.
  EXPECT_TRUE(vm.stack.empty());
}

TEST(ModelOps, AtLeastLeavesTheModelWhenAnIndexFails) {
  zeva::Vm vm;
  vm.registers[0] = RegVal::of_model(TnmxModel(Domain::binary(), 3));
  vm.registers[1] = RegVal::of_vec_int({0, 7});
  EXPECT_EQ(run(vm, {{{1, 1}, Opcode::ATLEAST, {0, 1}}}), VmError::Kind::IndexOutOfBounds);
  // Index 7 is outside size 3, and the model still equals a fresh one, so no term for index 0 was
  // written before the check.
  EXPECT_EQ(model(vm, 0), TnmxModel(Domain::binary(), 3));
}

TEST(ModelOps, SlackKeepsTheIndicesAppendedBeforeAnOverflow) {
  zeva::Vm vm;
  vm.registers[1] = RegVal::of_vec_int({9});
  vm.registers[2] = RegVal::of_vec_int({});
  EXPECT_EQ(run(vm, {{{INT64_MAX - 1, 4}, Opcode::SLACK, {1, 2}}}), VmError::Kind::ArithmeticOverflow);
  // The two indices appended before the overflow remain in register 1, and register 2 stays empty.
  EXPECT_EQ(*vm.registers[1].as_vec_int(), (std::vector<int64_t>{9, INT64_MAX - 1, INT64_MAX}));
  EXPECT_TRUE(vm.registers[2].as_vec_int()->empty());
}

TEST(ModelOps, FailedWritesLeaveTheRegister) {
  zeva::Vm vm;
  vm.registers[0] = RegVal::of_sample(zeva::TnmxSample(Domain::spin(), {1, -1}));
  vm.registers[1] = RegVal::of_model(TnmxModel(Domain::binary(), 4, 2, 2));
  const RegVal sample = vm.registers[0];
  EXPECT_EQ(run(vm, {{{1, 1}, Opcode::ADDLINE, {0}}}), VmError::Kind::SampleOutOfDomain);
  // RESIZE to 3 by 3 is rejected for this model, and the check at the end shows that rows is still
  // 2.
  EXPECT_EQ(run(vm, {{{3, 3}, Opcode::RESIZE, {1}}}), VmError::Kind::InvalidGridDimensions);
  EXPECT_EQ(run(vm, {{{1, 7}, Opcode::SETLINE, {1}}}), std::nullopt);
  // SETQUAD aimed at the sample register fails on the register's kind, leaving the sample as it
  // was.
  EXPECT_EQ(run(vm, {{{0, 1, 2}, Opcode::SETQUAD, {0}}}), VmError::Kind::RegisterType);
  EXPECT_EQ(vm.registers[0], sample);
  EXPECT_EQ(model(vm, 1).get_linear(1), 7);
  EXPECT_EQ(model(vm, 1).rows(), 2u);
}

}  // namespace
