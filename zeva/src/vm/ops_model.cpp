// Creating models and samples, index arithmetic, slack bits, single terms and
// values, grid shape and grid queries.
#include <algorithm>

#include "vm/model_regs.hpp"

namespace zeva {

using namespace model_ops;

namespace {

enum class Made : uint8_t { Model, Sample };

// Pops n (and k first for the integer domain), checks, charges and stores.
HandlerResult create(Vm& vm, const Instruction& ins, size_t pos, Made made, Domain::Kind kind) {
  int64_t k = 0;
  // n lies beneath k on the stack, so for the integer domain k is the top value and is popped
  // first.
  if (kind == Domain::Kind::Integer) {
    auto popped = vm.pop(pos);
    if (!popped) return fail(popped.error());
    k = *popped;
  }
  auto popped = vm.pop(pos);
  if (!popped) return fail(popped.error());
  const int64_t n = *popped;
  // Both pops happen before any check, so an invalid k or n still consumes its operands.
  if (kind == Domain::Kind::Integer && k < 2) return fail(VmError::invalid_integer_k(pos, k));
  if (n < 0) return fail(VmError::invalid_allocation(pos, n));
  const uint64_t count = static_cast<uint64_t>(n);
  // The memory charge comes before the size cap, so a count too large for the budget reports the
  // memory error rather than InvalidAllocation.
  if (auto c = charge_variables(vm, count, pos); !c) return fail(c.error());
  // Counts of 2^32 and above are refused even when the budget allowed them.
  if (count >= MAX_VARIABLES) return fail(VmError::invalid_allocation(pos, n));
  const Domain domain = kind == Domain::Kind::Binary ? Domain::binary()
                        : kind == Domain::Kind::Spin ? Domain::spin()
                                                     : Domain::integer(k);
  RegVal& r = vm.registers[ins.reg()];
  if (made == Made::Model) {
    r = RegVal::of_model(TnmxModel(domain, count));
  } else {
    // Only samples pay steps, one per value filled; a new model holds no terms.
    if (auto c = charge_steps(vm, saturating_mul(SAMPLE_VALUE_STEPS, count), pos); !c) return fail(c.error());
    r = RegVal::of_sample(TnmxSample::filled(domain, count));
  }
  return Flow::next();
}

HandlerResult index_error(size_t pos, int64_t index, uint64_t len) {
  return fail(VmError::index_out_of_bounds(pos, index, len));
}

// The row (or column) number of a grid query, after the grid check.
std::expected<GridDims, VmError> grid_line(const ModelOrSample& ms, int64_t line, bool row, size_t pos) {
  // A model or sample that has never been given a shape has rows and cols of 0, so it fails here
  // with InvalidGridDimensions.
  auto grid = grid_dims(ms.rows(), ms.cols(), ms.len());
  if (!grid) return fail(VmError::invalid_grid_dimensions(pos, grid.error().rows, grid.error().cols));
  const uint64_t len = row ? grid->rows : grid->cols;
  // line is a row number when row is true and a column number otherwise, and it is checked against
  // that dimension.
  if (!in_range(line, len)) return fail(VmError::index_out_of_bounds(pos, line, len));
  return *grid;
}

// Walks the cells of row `line` (or column) in order, 3 steps per cell
// charged first; `visit(position, value)` returns false to stop.
template <class Visit>
std::expected<void, VmError> walk_line(Vm& vm, const ModelOrSample& ms, const GridDims& grid, int64_t line, bool row,
                                       size_t pos, Visit&& visit) {
  const uint64_t count = row ? grid.cols : grid.rows;
  // The whole line is charged up front, even if visit stops early.
  if (auto c = charge_steps(vm, saturating_mul(3, count), pos); !c) return std::unexpected(c.error());
  const uint64_t l = static_cast<uint64_t>(line);
  for (uint64_t p = 0; p < count; ++p) {
    // Cells are laid out row by row: in a 3-column grid, row 1 column 2 is cell 5.
    const uint64_t cell = row ? l * grid.cols + p : p * grid.cols + l;
    // grid_line required rows * cols <= len, so every cell index here is below len.
    if (!visit(p, ms.cell_value(cell))) break;
  }
  return {};
}

HandlerResult find(Vm& vm, const Instruction& ins, size_t pos, bool row) {
  int64_t a[2];
  if (auto p = pop_n(vm, pos, a); !p) return fail(p.error());
  // The value to find is on top, and the line number is beneath it.
  const int64_t v = a[0], line = a[1];
  auto ms = model_or_sample_reg(vm, ins.reg());
  if (!ms) return fail(ms.error());
  auto grid = grid_line(*ms, line, row, pos);
  if (!grid) return fail(grid.error());
  // -1 is pushed when no cell matches; otherwise the first matching position along the line is
  // pushed.
  int64_t found = -1;
  auto walked = walk_line(vm, *ms, *grid, line, row, pos, [&](uint64_t p, int64_t cell) {
    if (cell != v) return true;
    found = static_cast<int64_t>(p);
    return false;
  });
  if (!walked) return fail(walked.error());
  vm.stack.push_back(found);  // two were popped
  return Flow::next();
}

HandlerResult sum(Vm& vm, const Instruction& ins, size_t pos, bool row) {
  auto line = vm.pop(pos);
  if (!line) return fail(line.error());
  auto ms = model_or_sample_reg(vm, ins.reg());
  if (!ms) return fail(ms.error());
  auto grid = grid_line(*ms, *line, row, pos);
  if (!grid) return fail(grid.error());
  int64_t total = 0;
  bool overflow = false;
  auto walked = walk_line(vm, *ms, *grid, *line, row, pos, [&](uint64_t, int64_t cell) {
    // The first overflowing addition stops the walk, and the partial total is discarded.
    overflow = __builtin_add_overflow(total, cell, &total);
    return !overflow;
  });
  if (!walked) return fail(walked.error());
  if (overflow) return fail(VmError::arithmetic_overflow(pos));
  vm.stack.push_back(total);  // one was popped
  return Flow::next();
}

}  // namespace

// The six creators differ only in whether they make a model or a sample and in the domain; only
// the integer forms pop k.
HandlerResult op_BQMX(Vm& vm, const Instruction& ins, size_t pos) {
  return create(vm, ins, pos, Made::Model, Domain::Kind::Binary);
}
HandlerResult op_SQMX(Vm& vm, const Instruction& ins, size_t pos) {
  return create(vm, ins, pos, Made::Model, Domain::Kind::Spin);
}
HandlerResult op_TNMX(Vm& vm, const Instruction& ins, size_t pos) {
  return create(vm, ins, pos, Made::Model, Domain::Kind::Integer);
}
HandlerResult op_BSMX(Vm& vm, const Instruction& ins, size_t pos) {
  return create(vm, ins, pos, Made::Sample, Domain::Kind::Binary);
}
HandlerResult op_SSMX(Vm& vm, const Instruction& ins, size_t pos) {
  return create(vm, ins, pos, Made::Sample, Domain::Kind::Spin);
}
HandlerResult op_XSMX(Vm& vm, const Instruction& ins, size_t pos) {
  return create(vm, ins, pos, Made::Sample, Domain::Kind::Integer);
}

HandlerResult op_IDXGRID(Vm& vm, const Instruction&, size_t pos) {
  int64_t a[3];
  if (auto p = pop_n(vm, pos, a); !p) return fail(p.error());
  // Pops ncols, then col, then row, and pushes row * ncols + col; for example row 2, col 1, ncols
  // 4 gives 9. Only overflow is checked, not bounds.
  const int64_t ncols = a[0], col = a[1], row = a[2];
  int64_t cell;
  if (__builtin_mul_overflow(row, ncols, &cell) || __builtin_add_overflow(cell, col, &cell)) {
    return fail(VmError::arithmetic_overflow(pos));
  }
  vm.stack.push_back(cell);
  return Flow::next();
}

HandlerResult op_IDXTRIU(Vm& vm, const Instruction&, size_t pos) {
  int64_t a[2];
  if (auto p = pop_n(vm, pos, a); !p) return fail(p.error());
  // The operands come in either order; the index is hi (hi - 1) / 2 + lo, so both (1, 3) and (3,
  // 1) give 3 + 1 = 4.
  const int64_t hi = std::max(a[0], a[1]), lo = std::min(a[0], a[1]);
  int64_t number;
  // hi == INT64_MIN is refused first so that hi - 1 cannot overflow; a product of two consecutive
  // integers is even, so halving it is exact.
  if (hi == INT64_MIN || __builtin_mul_overflow(hi, hi - 1, &number) ||
      __builtin_add_overflow(number / 2, lo, &number)) {
    return fail(VmError::arithmetic_overflow(pos));
  }
  vm.stack.push_back(number);
  return Flow::next();
}

HandlerResult op_SLACK(Vm& vm, const Instruction& ins, size_t pos) {
  int64_t a[2];
  if (auto p = pop_n(vm, pos, a); !p) return fail(p.error());
  // Pops c, then base. Both registers are checked before c, so a nonpositive c still needs two
  // integer-vector registers but appends nothing.
  const int64_t c = a[0], base = a[1];
  const uint8_t ri = ins.regs[0], rc = ins.regs[1];
  if (auto v = require_vec_int(vm, ri, pos); !v) return fail(v.error());
  if (auto v = require_vec_int(vm, rc, pos); !v) return fail(v.error());
  if (c <= 0) return Flow::next();
  // Appends the m indices base, base + 1, ... and the m coefficients 1, 2, 4, ...; for example c =
  // 5 gives m = 3 and coefficients 1, 2 and 4.
  const uint64_t m = bit_length(c);
  // Both vectors grow by m elements, hence twice the element size and two steps per bit.
  if (auto ch = charge_memory(vm, 2 * VEC_INT_ELEMENT_BYTES * m, pos); !ch) return fail(ch.error());
  if (auto ch = charge_steps(vm, 2 * m, pos); !ch) return fail(ch.error());
  // Looked up again after each loop: ri and rc may be one register.
  VecInt& indices = *vm.registers[ri].as_vec_int();
  for (uint64_t t = 0; t < m; ++t) {
    int64_t index;
    if (__builtin_add_overflow(base, static_cast<int64_t>(t), &index)) return fail(VmError::arithmetic_overflow(pos));
    indices.push_back(index);
  }
  VecInt& coeffs = *vm.registers[rc].as_vec_int();
  for (uint64_t t = 0; t < m; ++t) coeffs.push_back(int64_t{1} << t);
  return Flow::next();
}

HandlerResult op_GETLINE(Vm& vm, const Instruction& ins, size_t pos) {
  auto i = vm.pop(pos);
  if (!i) return fail(i.error());
  auto ms = model_or_sample_reg(vm, ins.reg());
  if (!ms) return fail(ms.error());
  // For a model this reads the linear coefficient; for a sample it reads the stored value.
  if (!in_range(*i, ms->len())) return index_error(pos, *i, ms->len());
  const uint64_t index = static_cast<uint64_t>(*i);
  vm.stack.push_back(ms->model ? ms->model->get_linear(index) : ms->sample->value(index));
  return Flow::next();
}

namespace {

// SETLINE and ADDLINE: `add` says which.
HandlerResult write_line(Vm& vm, const Instruction& ins, size_t pos, bool add) {
  int64_t a[2];
  if (auto p = pop_n(vm, pos, a); !p) return fail(p.error());
  // The value is on top, and the index is beneath it.
  const int64_t v = a[0], i = a[1];
  auto ms = model_or_sample_reg(vm, ins.reg());
  if (!ms) return fail(ms.error());
  if (TnmxModel* m = ms->model) {
    // Models are charged before the index check, so an out-of-range write still pays 32 bytes and
    // 13 steps; samples are not charged at all.
    if (auto c = charge_memory(vm, LINEAR_TERM_BYTES, pos); !c) return fail(c.error());
    if (auto c = charge_steps(vm, TERM_STEPS, pos); !c) return fail(c.error());
    if (!in_range(i, m->size())) return index_error(pos, i, m->size());
    if (!add) {
      m->set_linear(static_cast<uint64_t>(i), v);
    } else if (!m->add_linear(static_cast<uint64_t>(i), v)) {
      return fail(VmError::arithmetic_overflow(pos));
    }
    return Flow::next();
  }
  TnmxSample& s = *ms->sample;
  if (!in_range(i, s.length())) return index_error(pos, i, s.length());
  const uint64_t index = static_cast<uint64_t>(i);
  int64_t value = v;
  // The sum is checked for overflow first and then for membership in the domain; for example,
  // adding 1 to a spin value of 1 gives 2, which is refused and leaves the value unchanged.
  if (add && __builtin_add_overflow(s.value(index), v, &value)) return fail(VmError::arithmetic_overflow(pos));
  if (!s.domain().contains(value)) return fail(VmError::sample_out_of_domain(pos, index, value, s.domain()));
  s.set_value(index, value);
  return Flow::next();
}

// SETQUAD and ADDQUAD.
HandlerResult write_quad(Vm& vm, const Instruction& ins, size_t pos, bool add) {
  int64_t a[3];
  if (auto p = pop_n(vm, pos, a); !p) return fail(p.error());
  // Pops v, then j, then i; the pair may come in either order, because the model normalises it.
  const int64_t v = a[0], j = a[1], i = a[2];
  auto m = model_reg(vm, ins.reg());
  if (!m) return fail(m.error());
  // Charges come before both index checks, as in the linear path.
  if (auto c = charge_memory(vm, QUAD_TERM_BYTES, pos); !c) return fail(c.error());
  if (auto c = charge_steps(vm, TERM_STEPS, pos); !c) return fail(c.error());
  const uint64_t size = (*m)->size();
  if (!in_range(i, size)) return index_error(pos, i, size);
  if (!in_range(j, size)) return index_error(pos, j, size);
  const uint64_t ui = static_cast<uint64_t>(i), uj = static_cast<uint64_t>(j);
  // set_quad overwrites the term, while add_quad accumulates into it and fails only on overflow.
  if (!add) {
    (*m)->set_quad(ui, uj, v);
  } else if (!(*m)->add_quad(ui, uj, v)) {
    return fail(VmError::arithmetic_overflow(pos));
  }
  return Flow::next();
}

}  // namespace

// SETLINE and ADDLINE also accept a sample register, where each write is checked against the
// domain.
HandlerResult op_SETLINE(Vm& vm, const Instruction& ins, size_t pos) { return write_line(vm, ins, pos, false); }
HandlerResult op_ADDLINE(Vm& vm, const Instruction& ins, size_t pos) { return write_line(vm, ins, pos, true); }

HandlerResult op_GETQUAD(Vm& vm, const Instruction& ins, size_t pos) {
  int64_t a[2];
  if (auto p = pop_n(vm, pos, a); !p) return fail(p.error());
  // j is on top and i beneath it; a read makes no charge.
  const int64_t j = a[0], i = a[1];
  auto m = model_reg(vm, ins.reg());
  if (!m) return fail(m.error());
  const uint64_t size = (*m)->size();
  if (!in_range(i, size)) return index_error(pos, i, size);
  if (!in_range(j, size)) return index_error(pos, j, size);
  vm.stack.push_back((*m)->get_quad(static_cast<uint64_t>(i), static_cast<uint64_t>(j)));
  return Flow::next();
}

HandlerResult op_SETQUAD(Vm& vm, const Instruction& ins, size_t pos) { return write_quad(vm, ins, pos, false); }
HandlerResult op_ADDQUAD(Vm& vm, const Instruction& ins, size_t pos) { return write_quad(vm, ins, pos, true); }

HandlerResult op_RESIZE(Vm& vm, const Instruction& ins, size_t pos) {
  int64_t a[2];
  if (auto p = pop_n(vm, pos, a); !p) return fail(p.error());
  const int64_t cols = a[0], rows = a[1];
  // Pops cols, then rows; nonpositive values are refused before the register is looked at, and the
  // popped values are reported.
  if (rows <= 0 || cols <= 0) return fail(VmError::invalid_grid_dimensions(pos, rows, cols));
  auto ms = model_or_sample_reg(vm, ins.reg());
  if (!ms) return fail(ms.error());
  const uint64_t r = static_cast<uint64_t>(rows), c = static_cast<uint64_t>(cols);
  // The shape may cover at most len cells, so a 10-variable model accepts 3 x 3 but not 4 x 3; a
  // refused shape leaves the old one in place.
  if (!grid_dims(r, c, ms->len())) return fail(VmError::invalid_grid_dimensions(pos, rows, cols));
  if (ms->model) {
    ms->model->set_grid(r, c);
  } else {
    ms->sample->set_grid(r, c);
  }
  return Flow::next();
}

// Each pair of grid queries shares one helper, and the bool chooses row or column.
HandlerResult op_ROWFIND(Vm& vm, const Instruction& ins, size_t pos) { return find(vm, ins, pos, true); }
HandlerResult op_COLFIND(Vm& vm, const Instruction& ins, size_t pos) { return find(vm, ins, pos, false); }
HandlerResult op_ROWSUM(Vm& vm, const Instruction& ins, size_t pos) { return sum(vm, ins, pos, true); }
HandlerResult op_COLSUM(Vm& vm, const Instruction& ins, size_t pos) { return sum(vm, ins, pos, false); }

}  // namespace zeva
