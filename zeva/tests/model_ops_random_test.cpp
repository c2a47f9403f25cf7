// Random model-building programs: whatever they do and wherever they fail,
// every model and sample left in a register keeps its invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bytecode/builder.hpp"
#include "vm/vm.hpp"

namespace {

using zeva::Opcode;

constexpr Opcode OPS[] = {
    Opcode::BQMX,    Opcode::SQMX,    Opcode::TNMX,     Opcode::BSMX,    Opcode::SSMX,     Opcode::XSMX,
    Opcode::VEC,     Opcode::VECPUSH, Opcode::SLACK,    Opcode::IDXGRID, Opcode::IDXTRIU,  Opcode::GETLINE,
    Opcode::SETLINE, Opcode::ADDLINE, Opcode::GETQUAD,  Opcode::SETQUAD, Opcode::ADDQUAD,  Opcode::RESIZE,
    Opcode::ROWFIND, Opcode::COLFIND, Opcode::ROWSUM,   Opcode::COLSUM,  Opcode::ONEHOTR,  Opcode::ONEHOTC,
    Opcode::EXCLUDE, Opcode::IMPLIES, Opcode::EQUALITY, Opcode::ATLEAST, Opcode::ATLEASTW, Opcode::REDUCE,
    Opcode::ENERGY,  Opcode::POP,     Opcode::SWAP,     Opcode::DROP,
};

std::array<uint8_t, 3> registers_for(Opcode op, bool sample_side) {
  switch (op) {
    case Opcode::BSMX:
    case Opcode::SSMX:
    case Opcode::XSMX: return {3, 0, 0};
    case Opcode::VEC:
    case Opcode::VECPUSH: return {static_cast<uint8_t>(sample_side ? 1 : 2), 0, 0};
    case Opcode::SLACK: return {1, 2, 0};
    case Opcode::ENERGY: return {0, 3, 0};
    case Opcode::GETLINE:
    case Opcode::SETLINE:
    case Opcode::ADDLINE:
    case Opcode::RESIZE:
    case Opcode::ROWFIND:
    case Opcode::COLFIND:
    case Opcode::ROWSUM:
    case Opcode::COLSUM: return {static_cast<uint8_t>(sample_side ? 3 : 0), 0, 0};
    default: return {0, 1, 2};
  }
}

void check_terms(const zeva::TermMap& terms, uint64_t size, bool pairs) {
  size_t count = 0;
  const zeva::Term* prev = nullptr;
  for (const zeva::Term& t : terms) {
    ++count;
    EXPECT_NE(t.coef, 0);
    EXPECT_LT(t.j, pairs ? size : 1);
    EXPECT_LE(t.i, pairs ? t.j : size - 1);
    if (prev) {
      EXPECT_TRUE(prev->i < t.i || (prev->i == t.i && prev->j < t.j));
    }
    prev = &t;
  }
  EXPECT_EQ(count, terms.size());
}

void check(const zeva::Vm& vm) {
  for (const zeva::RegVal& r : vm.registers) {
    if (const zeva::TnmxModel* m = r.as_model()) {
      EXPECT_LT(m->size(), uint64_t{1} << 32);
      check_terms(m->linear(), m->size(), false);
      check_terms(m->quadratic(), m->size(), true);
    } else if (const zeva::TnmxSample* s = r.as_sample()) {
      for (int64_t v : s->values()) EXPECT_TRUE(s->domain().contains(v));
    }
  }
}

TEST(ModelOpsRandom, InvariantsSurviveEveryProgram) {
  std::mt19937_64 rng(20261216);
  zeva::Vm vm;
  vm.set_step_limit(20000);
  vm.set_memory_limit(1 << 20);
  size_t succeeded = 0, most_terms = 0;
  // Short programs, so that many succeed; registers carry over between runs.
  for (int round = 0; round < 20000; ++round) {
    zeva::Builder b;
    for (int n = static_cast<int>(rng() % 4); n >= 0; --n) {
      for (int p = static_cast<int>(rng() % 4); p > 0; --p) b.push_int(static_cast<int64_t>(rng() % 14) - 2);
      zeva::Instruction ins;
      ins.op = OPS[rng() % std::size(OPS)];
      // New models and samples replace the old ones: make them rarer so terms pile up.
      if (ins.op <= Opcode::XSMX && ins.op >= Opcode::BQMX && rng() % 8 != 0) ins.op = Opcode::ONEHOTR;
      // Mostly the layout r0 model, r1 indices, r2 coefficients, r3 sample;
      // sometimes any register, to reach the kind errors.
      ins.regs = registers_for(ins.op, rng() % 2 == 0);
      if (rng() % 8 == 0) {
        for (auto& r : ins.regs) r = static_cast<uint8_t>(rng() % 4);
      }
      b.emit(ins);
    }
    auto program = std::move(b).finish();
    ASSERT_TRUE(program.has_value());
    if (vm.run(*program)) ++succeeded;
    check(vm);
    for (const zeva::RegVal& r : vm.registers) {
      if (const zeva::TnmxModel* m = r.as_model())
        most_terms = std::max(most_terms, m->linear_count() + m->quad_count());
    }
    if (vm.stack.size() > 64) vm.stack.clear();
    if (round % 500 == 499) vm.reset();
  }
  // The programs must reach real work, not just fail at once.
  EXPECT_GT(succeeded, 1000u);
  EXPECT_GT(most_terms, 20u);
}

}  // namespace
