/*
 * Defines the control-flow and register handlers that the run loop inlines; none of them charges a
 * budget. Jumps and HALT only return a Flow value for the loop to act on. NEXT and LIDX read the
 * innermost frame on vm.loop_stack and fail with NoActiveLoop when that stack is empty.
 */
#pragma once
// Control-flow and loop-stepping opcodes, defined here so the run loop inlines them.

#include "vm/handlers.hpp"

namespace zeva {

ZEVA_INLINE_HANDLER(TARGET) { return Flow::next(); }
ZEVA_INLINE_HANDLER(NOP) { return op_TARGET(vm, ins, pos); }
ZEVA_INLINE_HANDLER(HALT) { return Flow::halt(); }
ZEVA_INLINE_HANDLER(JUMP1) { return Flow::jump(ins.label); }
ZEVA_INLINE_HANDLER(JUMP2) { return Flow::jump(ins.label); }

ZEVA_INLINE_HANDLER(JUMPI1) {
  auto v = vm.pop(pos);
  if (!v) return std::unexpected(v.error());
  // Any nonzero popped value takes the branch; the value is consumed either way.
  return *v != 0 ? Flow::jump(ins.label) : Flow::next();
}
ZEVA_INLINE_HANDLER(JUMPI2) { return op_JUMPI1(vm, ins, pos); }

ZEVA_INLINE_HANDLER(NEXT) {
  if (vm.loop_stack.empty()) return std::unexpected(VmError::no_active_loop(pos));
  LoopFrame& f = vm.loop_stack.back();
  if (f.kind == LoopFrame::Kind::Range) {
    // current < end <= INT64_MAX, so the increment cannot overflow.
    if (++f.current < f.end) return Flow::jump_abs(f.body);
  } else if (++f.index < f.item_count()) {
    return Flow::jump_abs(f.body);
  }
  // The last iteration is done, so the frame is dropped and control falls through past the loop.
  vm.loop_stack.pop_back();
  return Flow::next();
}

ZEVA_INLINE_HANDLER(LIDX) {
  if (vm.loop_stack.empty()) return std::unexpected(VmError::no_active_loop(pos));
  const LoopFrame& f = vm.loop_stack.back();
  // Slice loops report the position in the source vector, start + index; for example, a slice from
  // 4 on its third item gives 6.
  const int64_t at = f.kind == LoopFrame::Kind::Range ? f.current : f.start + static_cast<int64_t>(f.index);
  vm.registers[ins.reg()].set_int(at);
  return Flow::next();
}

// ---- register opcodes without charges ------------------------------------------------

ZEVA_INLINE_HANDLER(LOAD) {
  const uint8_t r = ins.reg();
  const RegVal& v = vm.registers[r];
  const int64_t* i = v.as_int();
  if (!i) [[unlikely]] {
    if (v.is_unset()) return std::unexpected(VmError::unset_register(pos, r));
    return std::unexpected(wrong_kind(vm, r, kind_name(RegKind::Int)));
  }
  if (auto p = vm.push(*i, pos); !p) return std::unexpected(p.error());
  return Flow::next();
}

ZEVA_INLINE_HANDLER(STOW) {
  auto v = vm.pop(pos);
  if (!v) return std::unexpected(v.error());
  vm.registers[ins.reg()].set_int(*v);
  return Flow::next();
}

ZEVA_INLINE_HANDLER(DROP) {
  // Resets the register to unset, whatever kind it held.
  vm.registers[ins.reg()] = RegVal{};
  return Flow::next();
}

}  // namespace zeva
