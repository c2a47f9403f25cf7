/*
 * Checks the VM's state handling, resource metering and error texts. It covers default budgets and
 * reset, register kind names, inclusive and overflow-safe step and memory charging, and the copy
 * cost of each register kind. It also runs model loops from raw bytecode and checks the structured
 * text of the error catalogue. Each test builds a Vm, sets limits, then inspects counters,
 * registers and errors directly after each call.
 */
#include <gtest/gtest.h>

#include "bytecode/program.hpp"
#include "vm/metering.hpp"
#include "vm/vm.hpp"

namespace zeva {
namespace {

// reset clears the registers, the loop stack and the step, instruction and memory counters, but
// keeps limits set earlier; the defaults are ten million steps and 2^30 bytes.
TEST(VmState, DefaultsAndResetKeepsBudgets) {
  Vm vm;
  EXPECT_EQ(vm.step_limit, 10000000u);
  EXPECT_EQ(vm.memory_limit, 1073741824u);
  for (const RegVal& r : vm.registers) EXPECT_TRUE(r.is_unset());
  vm.set_step_limit(5);
  vm.set_memory_limit(7);
  vm.registers[9] = RegVal::of_int(1);
  vm.loop_stack.push_back(LoopFrame{});
  vm.steps = vm.instructions = vm.memory_used = 3;
  vm.reset();
  EXPECT_EQ(vm.step_limit, 5u);
  EXPECT_EQ(vm.memory_limit, 7u);
  EXPECT_TRUE(vm.registers[9].is_unset());
  EXPECT_TRUE(vm.loop_stack.empty());
  EXPECT_EQ(vm.steps + vm.instructions + vm.memory_used, 0u);
}

TEST(VmState, KindNames) {
  const std::pair<RegVal, std::string_view> cases[] = {
      {RegVal{}, "unset"},
      {RegVal::of_int(1), "int"},
      {RegVal::of_vec_int({}), "vec<int>"},
      {RegVal::of_vec_tnmx({}), "vec<tnmx>"},
      {RegVal::of_model(TnmxModel(Domain::binary(), 1)), "model"},
      {RegVal::of_sample(TnmxSample::filled(Domain::spin(), 1)), "sample"},
  };
  for (const auto& [v, name] : cases) EXPECT_EQ(v.kind_name(), name);
}

// A charge that brings a counter exactly to its limit succeeds; one unit more fails, reports used
// and limit, and leaves the counter as it was. Zero charges still pass at the limit.
TEST(Metering, LimitsAreInclusiveAndFailuresChangeNothing) {
  Vm vm;
  vm.set_step_limit(10);
  vm.set_memory_limit(100);
  ASSERT_TRUE(charge_steps(vm, 10, 0));
  ASSERT_TRUE(charge_memory(vm, 100, 0));
  auto s = charge_steps(vm, 1, 4);
  ASSERT_FALSE(s);
  // Step errors carry an optional position, shown as Some(4), while memory errors carry a plain
  // one.
  EXPECT_EQ(s.error().structured(), "StepLimitExceeded { pos: Some(4), requested: 1, used: 10, limit: 10 }");
  auto m = charge_memory(vm, 1, 4);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().structured(), "MemoryLimitExceeded { pos: 4, requested: 1, used: 100, limit: 100 }");
  EXPECT_EQ(vm.steps, 10u);
  EXPECT_EQ(vm.memory_used, 100u);
  ASSERT_TRUE(charge_steps(vm, 0, 0));
  ASSERT_TRUE(charge_memory(vm, 0, 0));
}

TEST(Metering, StepsSaturateAndMemoryOverflowFails) {
  Vm vm;
  vm.set_unlimited_steps();
  ASSERT_TRUE(charge_steps(vm, UINT64_MAX - 1, 0));
  ASSERT_TRUE(charge_steps(vm, 5, 0));  // held at 2^64 - 1, which the limit allows
  EXPECT_EQ(vm.steps, UINT64_MAX);
  vm.set_step_limit(UINT64_MAX - 1);
  vm.steps = 3;
  // Under a finite limit, 3 + (2^64 - 1) cannot fit, so the charge fails and steps stays at 3.
  EXPECT_FALSE(charge_steps(vm, UINT64_MAX, 0));
  EXPECT_EQ(vm.steps, 3u);

  vm.set_memory_limit(UINT64_MAX);
  vm.memory_used = 2;
  // 2 + (2^64 - 2) overflows 64 bits, so the charge fails even though the limit is 2^64 - 1, and
  // requested reports the full amount asked.
  auto m = charge_memory(vm, UINT64_MAX - 1, 6);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().requested, UINT64_MAX - 1);
  EXPECT_EQ(vm.memory_used, 2u);
  // Memory is charged before steps, and stays charged when the steps fail.
  vm.set_step_limit(vm.steps);
  // Cost is bytes then steps: the 8 bytes fit, taking memory from 2 to 10, then the 1 step exceeds
  // a limit equal to the steps already used.
  EXPECT_FALSE(charge(vm, Cost{8, 1}, 0));
  EXPECT_EQ(vm.memory_used, 10u);
}

// Expected costs per kind: 8 bytes for an int, 8 bytes and one step per sample entry, and a vec of
// two models costs exactly twice one model's 160 bytes and 39 steps.
TEST(Metering, CopyCosts) {
  TnmxModel m(Domain::binary(), 4);
  m.set_linear(0, 1);
  m.set_quad(0, 1, 2);
  m.set_quad(1, 2, 3);
  const std::pair<RegVal, Cost> cases[] = {
      {RegVal{}, {0, 0}},
      {RegVal::of_int(-1), {8, 0}},
      {RegVal::of_vec_int({1, 2, 3}), {48, 3}},
      {RegVal::of_model(m), {32 + 32 + 96, 39}},
      {RegVal::of_vec_tnmx({m, m}), {2 * 160, 78}},
      {RegVal::of_sample(TnmxSample::filled(Domain::binary(), 5)), {40, 5}},
  };
  for (const auto& [v, c] : cases) {
    EXPECT_EQ(v.copy_cost().bytes, c.bytes) << v.kind_name();
    EXPECT_EQ(v.copy_cost().steps, c.steps) << v.kind_name();
  }
  // Three models of 2^64/4 variables each add up past 2^64 bytes, so the total is held at
  // UINT64_MAX rather than wrapping.
  TnmxModel huge(Domain::binary(), UINT64_MAX / 4);
  EXPECT_EQ(RegVal::of_vec_tnmx({huge, huge, huge}).copy_cost().bytes, UINT64_MAX);
}

// ITER over models: only reachable from native code, since no opcode and no
// host conversion puts a model into a vec<tnmx>.
TEST(ModelLoops, IterCopiesChargesAndLvalChargesTermSteps) {
  TnmxModel a(Domain::spin(), 3);
  a.set_linear(1, 5);
  a.set_quad(0, 2, -1);
  TnmxModel b(Domain::binary(), 2);
  Vm vm;
  vm.registers[0] = RegVal::of_vec_tnmx({b, a, b});
  vm.set_output_slots(2);
  // PUSH1 1, PUSH1 3, ITER r0, LVAL r1, LIDX r2, DROP r0, NEXT,
  // PUSH1 0, OUTPUT r1, PUSH1 1, OUTPUT r2
  const std::vector<uint8_t> code = {0x11, 1,    0x11, 3, 0x09, 0, 0x06, 1, 0x05, 2, 0x0C,
                                     0,    0x07, 0x11, 0, 0x0F, 1, 0x11, 1, 0x0F, 2};
  // The range 1 to 3 visits indices 1 and 2, so the loop sees a, then b; after the loop b is in r1
  // and index 2 is in r2.
  auto r = vm.run(program_from_code(code));
  ASSERT_TRUE(r) << r.error().structured();
  // ITER: a (24 + 32 + 48 bytes, 26 steps) and b (16 bytes); LVAL: 26 steps for a;
  // OUTPUT of b, the last value: 16 bytes; OUTPUT of the int index: 8 bytes.
  EXPECT_EQ(vm.memory_used, 104u + 16 + 16 + 8);
  // Three instructions before the loop, four per turn (LVAL, LIDX, DROP, NEXT) over two turns, and
  // four after; each adds one step, plus a's 26 steps at ITER and again at LVAL.
  EXPECT_EQ(vm.instructions, 3u + 2 * 4 + 4);
  EXPECT_EQ(vm.steps, vm.instructions + 26 + 26);
  ASSERT_NE(vm.outputs[0].as_model(), nullptr);
  EXPECT_EQ(*vm.outputs[0].as_model(), b);
  EXPECT_EQ(*vm.outputs[1].as_int(), 2);
  EXPECT_TRUE(vm.registers[0].is_unset());
  EXPECT_TRUE(vm.loop_stack.empty());
}

TEST(ModelLoops, LvalStepChargeCanFail) {
  TnmxModel a(Domain::spin(), 3);
  a.set_linear(1, 5);
  Vm vm;
  vm.registers[0] = RegVal::of_vec_tnmx({a});
  // PUSH1 0, PUSH1 1, ITER r0, LVAL r1
  const std::vector<uint8_t> code = {0x11, 0, 0x11, 1, 0x09, 0, 0x06, 1};
  // The limit is one step short: 3 instructions, a's 13 copy steps at ITER and LVAL's own step
  // make 17, and LVAL's further 13 term steps would reach 30, above 29.
  vm.set_step_limit(3 + 13 + 1 + 12);
  auto r = vm.run(program_from_code(code));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().structured(), "StepLimitExceeded { pos: Some(6), requested: 13, used: 17, limit: 29 }");
  // The failed LVAL writes nothing to r1.
  EXPECT_TRUE(vm.registers[1].is_unset());
}

// Each catalogued error prints as a structured Name { field: value } text and counts as a program
// failure, while a host out-of-memory error does not.
TEST(VmError, CatalogueTexts) {
  const std::pair<VmError, std::string_view> cases[] = {
      {VmError::stack_underflow(3), "StackUnderflow { pos: 3 }"},
      {VmError::register_type(2, "int", "vec<int>"), R"(RegisterType { reg: 2, expected: "int", got: "vec<int>" })"},
      {VmError::unset_register(14, 7), "UnsetRegister { pos: 14, reg: 7 }"},
      {VmError::step_limit_exceeded(std::nullopt, 1, 10, 10),
       "StepLimitExceeded { pos: None, requested: 1, used: 10, limit: 10 }"},
      {VmError::step_limit_exceeded(21, 40, 100, 120),
       "StepLimitExceeded { pos: Some(21), requested: 40, used: 100, limit: 120 }"},
      {VmError::arithmetic_overflow(7), "ArithmeticOverflow { pos: Some(7) }"},
      {VmError::arithmetic_overflow(std::nullopt), "ArithmeticOverflow { pos: None }"},
      {VmError::invalid_label(5, 3), "InvalidLabel { pos: 5, label: 3 }"},
      {VmError::bad_opcode(12, 13), "BadOpcode { pos: 12, byte: 13 }"},
      {VmError::vec_length_mismatch("indices", 3, "coeffs", 2),
       R"(VecLengthMismatch { what: "indices", a: 3, other: "coeffs", b: 2 })"},
      {VmError::sample_out_of_domain(9, 0, 2, Domain::binary()),
       "SampleOutOfDomain { pos: 9, index: 0, value: 2, domain: Binary }"},
      {VmError::sample_out_of_domain(1, 4, -3, Domain::integer(5)),
       "SampleOutOfDomain { pos: 1, index: 4, value: -3, domain: Integer(5) }"},
      {VmError::memory_limit_exceeded(4, 800, 1073741100, 1073741824),
       "MemoryLimitExceeded { pos: 4, requested: 800, used: 1073741100, limit: 1073741824 }"},
      {VmError::division_by_zero(1), "DivisionByZero { pos: 1 }"},
      {VmError::index_out_of_bounds(2, -1, 4), "IndexOutOfBounds { pos: 2, index: -1, len: 4 }"},
      {VmError::no_active_loop(0), "NoActiveLoop { pos: 0 }"},
      {VmError::bad_jump_target(1, 99), "BadJumpTarget { pos: 1, target: 99 }"},
      {VmError::truncated_instruction(6), "TruncatedInstruction { pos: 6 }"},
      {VmError::call_data_index(-2, 0), "CallDataIndex { index: -2, len: 0 }"},
      {VmError::output_index(3, 3), "OutputIndex { index: 3, len: 3 }"},
      {VmError::size_mismatch(3, 2), "SizeMismatch { model_size: 3, sample_len: 2 }"},
      {VmError::invalid_shift(8, -1), "InvalidShift { pos: 8, amount: -1 }"},
      {VmError::invalid_grid_dimensions(2, 0, 3), "InvalidGridDimensions { pos: 2, rows: 0, cols: 3 }"},
      {VmError::invalid_integer_k(2, 1), "InvalidIntegerK { pos: 2, k: 1 }"},
      {VmError::unmatched_loop(4), "UnmatchedLoop { pos: 4 }"},
      {VmError::invalid_allocation(0, -1), "InvalidAllocation { pos: 0, size: -1 }"},
      {VmError::loop_stack_overflow(5), "LoopStackOverflow { pos: 5 }"},
      {VmError::stack_overflow(0), "StackOverflow { pos: 0 }"},
  };
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(e.structured(), text);
    EXPECT_TRUE(e.is_program_failure());
  }
  EXPECT_FALSE(VmError::host_out_of_memory(0).is_program_failure());
}

}  // namespace
}  // namespace zeva
