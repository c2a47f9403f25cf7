/*
 * Implements the loop-entry handlers RANGE and ITER and the per-iteration LVAL. An entry handler
 * pops its bounds, builds a LoopFrame in vm.entering and returns enter_loop. It returns skip_loop
 * instead when the loop would run zero times. NEXT and LIDX later step and read that frame. ITER
 * copies the chosen slice into the frame and charges for the copy up front, so later writes to the
 * source register do not change what the loop sees.
 */
#include "vm/handlers.hpp"
#include "vm/metering.hpp"

namespace zeva {

namespace {

// Pops the top value, then the one beneath it.
std::expected<std::pair<int64_t, int64_t>, VmError> pop_pair(Vm& vm, size_t pos) {
  auto top = vm.pop(pos);
  if (!top) return std::unexpected(top.error());
  auto below = vm.pop(pos);
  if (!below) return std::unexpected(below.error());
  return std::pair{*top, *below};
}

}  // namespace

HandlerResult op_RANGE(Vm& vm, const Instruction&, size_t pos) {
  auto p = pop_pair(vm, pos);
  if (!p) return std::unexpected(p.error());
  const auto [count, start] = *p;
  // Zero or negative counts skip the loop before the end bound is computed, so no overflow is
  // reported for them.
  if (count <= 0) return Flow::skip_loop();
  int64_t end;
  // end is exclusive: start 3 with count 4 visits 3, 4, 5 and 6, with end 7.
  if (__builtin_add_overflow(start, count, &end)) return std::unexpected(VmError::arithmetic_overflow(pos));
  LoopFrame f;
  f.kind = LoopFrame::Kind::Range;
  f.current = start;
  f.end = end;
  vm.entering = std::move(f);
  return Flow::enter_loop();
}

HandlerResult op_ITER(Vm& vm, const Instruction& ins, size_t pos) {
  auto p = pop_pair(vm, pos);
  if (!p) return std::unexpected(p.error());
  const auto [end, start] = *p;
  const uint8_t r = ins.reg();
  const RegVal& src = vm.registers[r];
  const VecInt* ints = src.as_vec_int();
  const VecTnmx* models = src.as_vec_tnmx();
  // The register kind is checked before the empty test, so even an empty slice of a wrong register
  // fails.
  if (!ints && !models) {
    if (src.is_unset()) return std::unexpected(VmError::unset_register(pos, r));
    return std::unexpected(wrong_kind(vm, r, KIND_VEC));
  }
  if (start >= end) return Flow::skip_loop();
  const uint64_t len = ints ? ints->size() : models->size();
  // start can equal len only when end exceeds len, which the next check refuses; for example, with
  // len 5, [2, 5) is accepted and [2, 6) is not.
  if (start < 0 || static_cast<uint64_t>(start) > len)
    return std::unexpected(VmError::index_out_of_bounds(pos, start, len));
  if (static_cast<uint64_t>(end) > len) return std::unexpected(VmError::index_out_of_bounds(pos, end, len));
  const auto first = static_cast<size_t>(start);
  const auto last = static_cast<size_t>(end);
  const uint64_t n = last - first;

  LoopFrame f;
  f.start = start;
  f.index = 0;
  if (ints) {
    // Costs 8 bytes and one step per copied integer.
    if (auto c = charge(vm, Cost{saturating_mul(8, n), n}, pos); !c) return std::unexpected(c.error());
    f.kind = LoopFrame::Kind::IntSlice;
    f.ints.assign(ints->begin() + first, ints->begin() + last);
  } else {
    Cost total;
    // Each model's cost follows its own size and term counts, and the costs are summed with
    // saturation.
    for (size_t i = first; i < last; ++i) {
      const Cost c = (*models)[i].copy_cost();
      total.bytes = saturating_add(total.bytes, c.bytes);
      total.steps = saturating_add(total.steps, c.steps);
    }
    if (auto c = charge(vm, total, pos); !c) return std::unexpected(c.error());
    f.kind = LoopFrame::Kind::ModelSlice;
    f.models.assign(models->begin() + first, models->begin() + last);
  }
  vm.entering = std::move(f);
  return Flow::enter_loop();
}

HandlerResult op_LVAL(Vm& vm, const Instruction& ins, size_t pos) {
  if (vm.loop_stack.empty()) return std::unexpected(VmError::no_active_loop(pos));
  const LoopFrame& f = vm.loop_stack.back();
  RegVal& dst = vm.registers[ins.reg()];
  switch (f.kind) {
    case LoopFrame::Kind::Range: dst = RegVal::of_int(f.current); break;
    case LoopFrame::Kind::IntSlice: dst = RegVal::of_int(f.ints[f.index]); break;
    case LoopFrame::Kind::ModelSlice: {
      const TnmxModel& m = f.models[f.index];
      // Only the term walk is charged; the frame already paid for the bytes.
      const uint64_t terms = saturating_add(m.linear_count(), m.quad_count());
      if (auto c = charge_steps(vm, saturating_mul(TERM_STEPS, terms), pos); !c) return std::unexpected(c.error());
      dst = RegVal::of_model(m);
      break;
    }
  }
  return Flow::next();
}

}  // namespace zeva
