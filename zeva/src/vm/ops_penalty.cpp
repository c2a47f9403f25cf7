// Constraint penalties added to models, and energy evaluation.
#include <algorithm>
#include <span>
#include <vector>

#include "vm/model_regs.hpp"

namespace zeva {

using namespace model_ops;

namespace {

// 32 bytes per linear and 48 per quadratic term that u variables may write,
// then 13 steps per term: memory first.
std::expected<void, VmError> charge_terms(Vm& vm, uint64_t u, size_t pos) {
  // pairs(u) supplies the quadratic term count. The saturating helpers keep a huge u at the
  // largest value, so the charge cannot wrap around to a small one.
  const uint64_t p = pairs(u);
  const uint64_t bytes = saturating_add(saturating_mul(LINEAR_TERM_BYTES, u), saturating_mul(QUAD_TERM_BYTES, p));
  if (auto c = charge_memory(vm, bytes, pos); !c) return c;
  // Steps are charged only after the memory charge has succeeded, at TERM_STEPS for each of the u
  // + p terms.
  return charge_steps(vm, saturating_mul(TERM_STEPS, saturating_add(u, p)), pos);
}

// Any failure from add_linear or add_quad is reported as an arithmetic overflow at pos, and the
// model's own error value is not passed on.
std::expected<void, VmError> added(const std::expected<void, ModelError>& r, size_t pos) {
  if (!r) return std::unexpected(VmError::arithmetic_overflow(pos));
  return {};
}

// P (sum_k c_k x_(i_k) - T)^2 expanded with x * x = x, without its constant.
// Indices are already checked against the model's size.
std::expected<void, VmError> penalty_core(TnmxModel& m, std::span<const int64_t> indices,
                                          std::span<const int64_t> coeffs, int64_t target, int64_t weight, size_t pos) {
  // Expanding P (sum c_k x_k - T)^2 with x^2 = x gives the linear term P c_k (c_k - 2T) and the
  // quadratic term 2P c_j c_k for j < k; the constant P T^2 is dropped. Example: c = [1, 1], T =
  // 1, P = 3 gives -3 on each variable and 6 on the pair, so (0,0), (1,0) and (1,1) score 0, -3
  // and 0, each 3 below the true penalty.
  const auto overflow = [pos] { return std::unexpected(VmError::arithmetic_overflow(pos)); };
  int64_t two_t;
  // 2T is formed once with a checked multiply, so the difference c_k - 2T for each term cannot
  // silently wrap.
  if (__builtin_mul_overflow(target, 2, &two_t)) return overflow();
  for (size_t k = 0; k < indices.size(); ++k) {
    int64_t v;
    // Computes c_k - 2T, then c_k times that, then times P, and checks each step in that order.
    if (__builtin_sub_overflow(coeffs[k], two_t, &v) || __builtin_mul_overflow(coeffs[k], v, &v) ||
        __builtin_mul_overflow(v, weight, &v)) {
      return overflow();
    }
    // The unsigned cast relies on the caller's range check. add_linear is called once per
    // occurrence, so a repeated index receives its linear term more than once.
    if (auto r = added(m.add_linear(static_cast<uint64_t>(indices[k]), v), pos); !r) return r;
  }
  int64_t two_p;
  if (__builtin_mul_overflow(weight, 2, &two_p)) return overflow();
  // Testing j + 1 < size keeps an empty span from wrapping. With zero or one index, no quadratic
  // term is added.
  for (size_t j = 0; j + 1 < indices.size(); ++j) {
    int64_t cj;
    // 2P c_j is hoisted out of the inner loop, so each pair needs only one more checked multiply.
    if (__builtin_mul_overflow(coeffs[j], two_p, &cj)) return overflow();
    for (size_t k = j + 1; k < indices.size(); ++k) {
      int64_t q;
      if (__builtin_mul_overflow(coeffs[k], cj, &q)) return overflow();
      // Each unordered pair j < k is visited once, in the order of the index list.
      const auto r = m.add_quad(static_cast<uint64_t>(indices[j]), static_cast<uint64_t>(indices[k]), q);
      if (auto a = added(r, pos); !a) return a;
    }
  }
  return {};
}

// Turns a void result into a handler result: an error goes through fail, and success moves on to
// the next instruction.
HandlerResult done(const std::expected<void, VmError>& r) {
  if (!r) return fail(r.error());
  return Flow::next();
}

// ONEHOTR and ONEHOTC.
HandlerResult one_hot(Vm& vm, const Instruction& ins, size_t pos, bool row) {
  int64_t a[2];
  // a[0] is used as the weight and a[1] as the line index.
  if (auto p = pop_n(vm, pos, a); !p) return fail(p.error());
  const int64_t weight = a[0], line = a[1];
  // The register is inspected before model_reg so that the terms are charged first. A row has cols
  // cells and a column has rows cells, and n is that line length; when the register holds no
  // model, n is 0.
  const TnmxModel* peek = vm.registers[ins.reg()].as_model();
  const uint64_t n = !peek ? 0 : row ? peek->cols() : peek->rows();
  if (auto c = charge_terms(vm, n, pos); !c) return fail(c.error());
  auto m = model_reg(vm, ins.reg());
  if (!m) return fail(m.error());
  TnmxModel& model = **m;
  auto grid = model.grid();
  // When grid() fails, the model's rows and cols are carried into the VM error.
  if (!grid) return fail(VmError::invalid_grid_dimensions(pos, grid.error().rows, grid.error().cols));
  const uint64_t lines = row ? grid->rows : grid->cols;
  // line must lie in 0..lines-1, where lines is the grid's row count for a row and its column
  // count for a column.
  if (!in_range(line, lines)) return fail(VmError::index_out_of_bounds(pos, line, lines));
  int64_t two_p;
  // INT64_MIN is rejected because -weight below would overflow, and 2P feeds the pair terms.
  if (weight == INT64_MIN || __builtin_mul_overflow(weight, 2, &two_p)) return fail(VmError::arithmetic_overflow(pos));
  const uint64_t l = static_cast<uint64_t>(line);
  const uint64_t count = row ? grid->cols : grid->rows;
  // P (sum x - 1)^2 with x^2 = x gives -P on each cell and 2P on each pair, with the constant P
  // dropped. Cells are row-major: in a 3x4 grid, position 2 of row 1 is 1*4+2 = 6, and position 2
  // of column 1 is 2*4+1 = 9.
  const auto cell = [&](uint64_t p) { return row ? l * grid->cols + p : p * grid->cols + l; };
  for (uint64_t p = 0; p < count; ++p) {
    if (auto r = added(model.add_linear(cell(p), -weight), pos); !r) return fail(r.error());
  }
  // Each pair p < q in the line gets 2P once, so a line of c cells adds c(c-1)/2 quadratic terms.
  for (uint64_t p = 0; p < count; ++p) {
    for (uint64_t q = p + 1; q < count; ++q) {
      if (auto r = added(model.add_quad(cell(p), cell(q), two_p), pos); !r) return fail(r.error());
    }
  }
  return Flow::next();
}

// Pops P, j, i; charges; checks the model and both indices. EXCLUDE, IMPLIES, REDUCE.
struct PairArgs {
  // The model is borrowed from the instruction's register. i and j have already been checked
  // against its size, and weight is the popped P.
  TnmxModel* model;
  uint64_t i, j;
  int64_t weight;
};

// The byte figures are charged in order, then the steps, all before model_reg, so a bad register
// or index still pays. a[2] becomes i, a[1] becomes j and a[0] the weight.
std::expected<PairArgs, VmError> pair_args(Vm& vm, const Instruction& ins, size_t pos,
                                           std::span<const uint64_t> byte_charges, uint64_t steps) {
  int64_t a[3];
  if (auto p = pop_n(vm, pos, a); !p) return std::unexpected(p.error());
  for (uint64_t bytes : byte_charges) {
    if (auto c = charge_memory(vm, bytes, pos); !c) return std::unexpected(c.error());
  }
  if (auto c = charge_steps(vm, steps, pos); !c) return std::unexpected(c.error());
  auto m = model_reg(vm, ins.reg());
  if (!m) return std::unexpected(m.error());
  const uint64_t size = (*m)->size();
  const int64_t i = a[2], j = a[1];
  // Indices are checked against the size at the time of the call; any variables a handler adds
  // afterwards lie past both i and j.
  if (!in_range(i, size)) return std::unexpected(VmError::index_out_of_bounds(pos, i, size));
  if (!in_range(j, size)) return std::unexpected(VmError::index_out_of_bounds(pos, j, size));
  return PairArgs{*m, static_cast<uint64_t>(i), static_cast<uint64_t>(j), a[0]};
}

// Every index must name an existing variable.
std::expected<void, VmError> check_indices(std::span<const int64_t> indices, uint64_t size, size_t pos) {
  // Negative values and values at or past size both fail, and the first bad index is the one
  // reported.
  for (int64_t i : indices) {
    if (!in_range(i, size)) return std::unexpected(VmError::index_out_of_bounds(pos, i, size));
  }
  return {};
}

// Grows the model by t slack variables (coefficients -1, -2, -4, ...) appended
// to the terms, then adds the penalty for sum = K. ATLEAST and ATLEASTW.
HandlerResult at_least(Vm& vm, const Instruction& ins, size_t pos, std::vector<int64_t> indices,
                       std::vector<int64_t> coeffs, int64_t k, int64_t weight, uint64_t t) {
  // Slack memory is charged first, then terms for the given indices plus the t slacks, all before
  // the register is read.
  if (auto c = charge_memory(vm, VARIABLE_BYTES * t, pos); !c) return fail(c.error());
  if (auto c = charge_terms(vm, saturating_add(indices.size(), t), pos); !c) return fail(c.error());
  auto m = model_reg(vm, ins.reg());
  if (!m) return fail(m.error());
  TnmxModel& model = **m;
  // Indices are checked against the size before the slacks are appended, so the caller's indices
  // cannot name the new slack variables.
  if (auto r = check_indices(indices, model.size(), pos); !r) return fail(r.error());
  if (t > 0) {
    const uint64_t old_size = model.size();
    const uint64_t new_size = saturating_add(old_size, t);
    // The new size must stay below MAX_VARIABLES; when this check fails, the model has not yet
    // been changed.
    if (new_size >= MAX_VARIABLES) return fail(VmError::invalid_allocation(pos, cap_i64(new_size)));
    for (uint64_t q = 0; q < t; ++q) {
      // Slack q becomes the next variable with coefficient -2^q. With t = 2 these are -1 and -2,
      // which can absorb any surplus of 0..3 above K, so sum - slack = K stays reachable.
      indices.push_back(static_cast<int64_t>(old_size + q));
      coeffs.push_back(-(int64_t{1} << q));
    }
    // Growth must come before penalty_core, whose terms name the slack indices.
    model.grow_to(new_size);
  }
  return done(penalty_core(model, indices, coeffs, k, weight, pos));
}

}  // namespace

// ONEHOTR applies the one-hot penalty along a row, and ONEHOTC along a column.
HandlerResult op_ONEHOTR(Vm& vm, const Instruction& ins, size_t pos) { return one_hot(vm, ins, pos, true); }
HandlerResult op_ONEHOTC(Vm& vm, const Instruction& ins, size_t pos) { return one_hot(vm, ins, pos, false); }

// Adds P x_i x_j, which is nonzero only when both variables are 1. One quadratic term is charged.
HandlerResult op_EXCLUDE(Vm& vm, const Instruction& ins, size_t pos) {
  const uint64_t bytes[] = {QUAD_TERM_BYTES};
  auto a = pair_args(vm, ins, pos, bytes, TERM_STEPS);
  if (!a) return fail(a.error());
  return done(added(a->model->add_quad(a->i, a->j, a->weight), pos));
}

// Adds P x_i - P x_i x_j = P x_i (1 - x_j), so only x_i = 1 with x_j = 0 pays P. One linear and
// one quadratic term are charged, with steps for two terms.
HandlerResult op_IMPLIES(Vm& vm, const Instruction& ins, size_t pos) {
  const uint64_t bytes[] = {LINEAR_TERM_BYTES + QUAD_TERM_BYTES};
  auto a = pair_args(vm, ins, pos, bytes, 2 * TERM_STEPS);
  if (!a) return fail(a.error());
  // INT64_MIN has no negation, and -weight is needed for the pair term.
  if (a->weight == INT64_MIN) return fail(VmError::arithmetic_overflow(pos));
  if (auto r = added(a->model->add_linear(a->i, a->weight), pos); !r) return fail(r.error());
  return done(added(a->model->add_quad(a->i, a->j, -a->weight), pos));
}

// The stack supplies the weight (a[0]) and the target (a[1]); regs[1] holds the indices and
// regs[2] the coefficients.
HandlerResult op_EQUALITY(Vm& vm, const Instruction& ins, size_t pos) {
  int64_t a[2];
  if (auto p = pop_n(vm, pos, a); !p) return fail(p.error());
  const int64_t weight = a[0], target = a[1];
  auto ri = vec_int_reg(vm, ins.regs[1]);
  if (!ri) return fail(ri.error());
  auto rc = vec_int_reg(vm, ins.regs[2]);
  if (!rc) return fail(rc.error());
  // Read in place: the model register cannot be either vector, and nothing
  // below writes a vector.
  const std::span<const int64_t> indices = **ri, coeffs = **rc;
  if (indices.size() != coeffs.size()) {
    return fail(VmError::vec_length_mismatch("indices", indices.size(), "coeffs", coeffs.size()));
  }
  // need is one past the largest non-negative index, so [0, 4, 2] gives 5. Negative indices are
  // skipped here and rejected by check_indices after growth.
  uint64_t need = 0;
  for (int64_t i : indices) {
    if (i >= 0) need = std::max(need, static_cast<uint64_t>(i) + 1);
  }
  // Only an index of INT64_MAX makes need equal 2^63. Clamping it keeps the later int64 conversion
  // in the error value from turning negative.
  if (need == uint64_t{1} << 63) need = INT64_MAX;
  // Peeking lets new variables be charged before model_reg. Only variables beyond the current size
  // are charged, so a model of size 3 with need 5 pays for 2.
  const TnmxModel* peek = vm.registers[ins.reg()].as_model();
  const uint64_t current = peek ? peek->size() : 0;
  if (need > current) {
    if (auto c = charge_variables(vm, need - current, pos); !c) return fail(c.error());
  }
  if (auto c = charge_terms(vm, indices.size(), pos); !c) return fail(c.error());
  auto m = model_reg(vm, ins.reg());
  if (!m) return fail(m.error());
  TnmxModel& model = **m;
  // The size limit is checked before growth, so a rejected call leaves the model's size unchanged.
  if (need >= MAX_VARIABLES) return fail(VmError::invalid_allocation(pos, static_cast<int64_t>(need)));
  model.grow_to(need);
  // This check runs after growth, when every non-negative index is in range and only negative ones
  // can fail.
  if (auto r = check_indices(indices, model.size(), pos); !r) return fail(r.error());
  return done(penalty_core(model, indices, coeffs, target, weight, pos));
}

// k must lie in 1..n. All coefficients are 1, so the surplus sum - k is at most n - k, and the
// count of slacks is derived from that bound.
HandlerResult op_ATLEAST(Vm& vm, const Instruction& ins, size_t pos) {
  int64_t a[2];
  if (auto p = pop_n(vm, pos, a); !p) return fail(p.error());
  const int64_t weight = a[0], k = a[1];
  auto ri = vec_int_reg(vm, ins.regs[1]);
  if (!ri) return fail(ri.error());
  // The vector is copied because at_least appends slack entries; the register's vector stays
  // unchanged.
  std::vector<int64_t> indices = **ri;
  const uint64_t n = indices.size();
  if (k < 1 || static_cast<uint64_t>(k) > n) return fail(VmError::index_out_of_bounds(pos, k, n));
  const uint64_t t = bit_length(static_cast<int64_t>(n - static_cast<uint64_t>(k)));
  std::vector<int64_t> coeffs(n, 1);
  return at_least(vm, ins, pos, std::move(indices), std::move(coeffs), k, weight, t);
}

HandlerResult op_ATLEASTW(Vm& vm, const Instruction& ins, size_t pos) {
  int64_t a[2];
  if (auto p = pop_n(vm, pos, a); !p) return fail(p.error());
  const int64_t weight = a[0], k = a[1];
  auto ri = vec_int_reg(vm, ins.regs[1]);
  if (!ri) return fail(ri.error());
  auto rc = vec_int_reg(vm, ins.regs[2]);
  if (!rc) return fail(rc.error());
  // Both vectors are copied because at_least appends slack entries to each.
  std::vector<int64_t> indices = **ri, coeffs = **rc;
  if (indices.size() != coeffs.size()) {
    return fail(VmError::vec_length_mismatch("indices", indices.size(), "coeffs", coeffs.size()));
  }
  if (k <= 0) return fail(VmError::index_out_of_bounds(pos, k, indices.size()));
  // The largest reachable sum takes only the positive coefficients: with the
  // plain sum, a negative coefficient would leave feasible assignments
  // outside the slack's range and penalise them.
  int64_t s = 0, d;
  // s sums only the positive coefficients. For example, [3, -1, 2] with k = 2 gives s = 5, and d =
  // 3 is passed to bit_length to size the slacks.
  for (int64_t c : coeffs) {
    if (c > 0 && __builtin_add_overflow(s, c, &s)) return fail(VmError::arithmetic_overflow(pos));
  }
  if (__builtin_sub_overflow(s, k, &d)) return fail(VmError::arithmetic_overflow(pos));
  return at_least(vm, ins, pos, std::move(indices), std::move(coeffs), k, weight, bit_length(d));
}

// Introduces a variable y that stands for x_i x_j: P (x_i x_j - 2 x_i y - 2 x_j y + 3 y) is 0 when
// y = x_i x_j and P or 3P otherwise. For example, x_i = x_j = 1 with y = 0 gives P.
HandlerResult op_REDUCE(Vm& vm, const Instruction& ins, size_t pos) {
  // Charges one variable, one linear and three quadratic terms, plus steps for four terms.
  const uint64_t bytes[] = {VARIABLE_BYTES, LINEAR_TERM_BYTES + 3 * QUAD_TERM_BYTES};
  auto a = pair_args(vm, ins, pos, bytes, 4 * TERM_STEPS);
  if (!a) return fail(a.error());
  const int64_t p = a->weight;
  int64_t minus_two_p, three_p;
  // Both -2P and 3P are checked before the model is touched.
  if (__builtin_mul_overflow(p, -2, &minus_two_p) || __builtin_mul_overflow(p, 3, &three_p)) {
    return fail(VmError::arithmetic_overflow(pos));
  }
  TnmxModel& model = *a->model;
  const uint64_t y = model.size();
  // Uses the same limit as at_least: the new size y + 1 must stay below MAX_VARIABLES.
  if (y >= MAX_VARIABLES - 1) return fail(VmError::invalid_allocation(pos, cap_i64(saturating_add(y, 1))));
  // Growth comes before the terms on y, since those terms name the new variable.
  model.grow_to(y + 1);
  if (auto r = added(model.add_quad(a->i, a->j, p), pos); !r) return fail(r.error());
  if (auto r = added(model.add_quad(a->i, y, minus_two_p), pos); !r) return fail(r.error());
  if (auto r = added(model.add_quad(a->j, y, minus_two_p), pos); !r) return fail(r.error());
  if (auto r = added(model.add_linear(y, three_p), pos); !r) return fail(r.error());
  // The new variable's index is left on the stack for later opcodes.
  vm.stack.push_back(static_cast<int64_t>(y));  // three were popped
  return Flow::next();
}

// regs[0] holds the model and regs[1] the sample. The steps charged before evaluation are the
// linear and quadratic term counts plus the sample length.
HandlerResult op_ENERGY(Vm& vm, const Instruction& ins, size_t pos) {
  auto m = model_reg(vm, ins.regs[0]);
  if (!m) return fail(m.error());
  auto s = sample_reg(vm, ins.regs[1]);
  if (!s) return fail(s.error());
  const TnmxModel& model = **m;
  const uint64_t steps = saturating_add(saturating_add(model.linear_count(), model.quad_count()), (*s)->length());
  if (auto c = charge_steps(vm, steps, pos); !c) return fail(c.error());
  auto e = model.energy((*s)->values());
  // Errors from the model are translated along with the instruction position.
  if (!e) return fail(VmError::from_model(e.error(), pos));
  // The energy is pushed through vm.push, which can itself fail.
  if (auto p = vm.push(*e, pos); !p) return fail(p.error());
  return Flow::next();
}

}  // namespace zeva
