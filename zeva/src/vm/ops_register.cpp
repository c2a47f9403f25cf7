/*
 * Handlers that move values between the stack, call data, outputs and registers, and that build
 * and edit integer vectors held in registers. Stack operands are popped first, so a later failure
 * still consumes them. Indices are checked with in_range before any element is accessed. Errors
 * come back as unexpected VmError values, and success as Flow::next().
 */
#include "vm/handlers.hpp"
#include "vm/metering.hpp"

namespace zeva {

namespace {

// Vector opcodes report an unset register as a wrong kind, not as unset.
std::expected<VecInt*, VmError> vec_int(Vm& vm, uint8_t reg) {
  if (VecInt* v = vm.registers[reg].as_vec_int()) return v;
  return std::unexpected(wrong_kind(vm, reg, kind_name(RegKind::VecInt)));
}

// Checking i >= 0 first keeps the unsigned cast from turning -1 into a huge value.
bool in_range(int64_t i, size_t len) { return i >= 0 && static_cast<uint64_t>(i) < len; }

}  // namespace

HandlerResult op_INPUT(Vm& vm, const Instruction& ins, size_t pos) {
  auto i = vm.pop(pos);
  if (!i) return std::unexpected(i.error());
  if (!in_range(*i, vm.calldata.size())) return std::unexpected(VmError::call_data_index(*i, vm.calldata.size()));
  const RegVal& slot = vm.calldata[static_cast<size_t>(*i)];
  // The slot's copy cost is charged before the register is overwritten.
  if (auto c = charge(vm, slot.copy_cost(), pos); !c) return std::unexpected(c.error());
  vm.registers[ins.reg()] = slot;
  return Flow::next();
}

HandlerResult op_OUTPUT(Vm& vm, const Instruction& ins, size_t pos) {
  auto i = vm.pop(pos);
  if (!i) return std::unexpected(i.error());
  const uint8_t r = ins.reg();
  const RegVal& src = vm.registers[r];
  // The charge comes before the unset and index checks, so a failing OUTPUT still pays the copy
  // cost.
  if (auto c = charge(vm, src.copy_cost(), pos); !c) return std::unexpected(c.error());
  if (src.is_unset()) return std::unexpected(VmError::unset_register(pos, r));
  if (!in_range(*i, vm.outputs.size())) return std::unexpected(VmError::output_index(*i, vm.outputs.size()));
  vm.outputs[static_cast<size_t>(*i)] = src;
  return Flow::next();
}

HandlerResult op_VEC(Vm& vm, const Instruction& ins, size_t) {
  // Replaces any previous register content with an empty integer vector, with no charge; VECI does
  // the same.
  vm.registers[ins.reg()] = RegVal::of_vec_int({});
  return Flow::next();
}

HandlerResult op_VECI(Vm& vm, const Instruction& ins, size_t pos) { return op_VEC(vm, ins, pos); }

HandlerResult op_VECX(Vm& vm, const Instruction& ins, size_t) {
  // Does the same for a vector of models; among these handlers, only VECLEN reads that kind.
  vm.registers[ins.reg()] = RegVal::of_vec_tnmx({});
  return Flow::next();
}

HandlerResult op_VECPUSH(Vm& vm, const Instruction& ins, size_t pos) {
  auto value = vm.pop(pos);
  if (!value) return std::unexpected(value.error());
  // Charged before the kind check: a wrong register still pays.
  if (auto c = charge_memory(vm, VEC_INT_ELEMENT_BYTES, pos); !c) return std::unexpected(c.error());
  auto v = vec_int(vm, ins.reg());
  if (!v) return std::unexpected(v.error());
  (*v)->push_back(*value);
  return Flow::next();
}

HandlerResult op_VECGET(Vm& vm, const Instruction& ins, size_t pos) {
  auto i = vm.pop(pos);
  if (!i) return std::unexpected(i.error());
  auto v = vec_int(vm, ins.reg());
  if (!v) return std::unexpected(v.error());
  const VecInt& vec = **v;
  if (!in_range(*i, vec.size())) return std::unexpected(VmError::index_out_of_bounds(pos, *i, vec.size()));
  // push_back skips the limit check because one slot was just freed.
  vm.stack.push_back(vec[static_cast<size_t>(*i)]);  // one was popped
  return Flow::next();
}

HandlerResult op_VECSET(Vm& vm, const Instruction& ins, size_t pos) {
  // The value is popped before the index, so a program pushes the index first.
  auto value = vm.pop(pos);
  if (!value) return std::unexpected(value.error());
  auto i = vm.pop(pos);
  if (!i) return std::unexpected(i.error());
  auto v = vec_int(vm, ins.reg());
  if (!v) return std::unexpected(v.error());
  VecInt& vec = **v;
  if (!in_range(*i, vec.size())) return std::unexpected(VmError::index_out_of_bounds(pos, *i, vec.size()));
  vec[static_cast<size_t>(*i)] = *value;
  return Flow::next();
}

HandlerResult op_VECLEN(Vm& vm, const Instruction& ins, size_t pos) {
  // Both vector kinds report their length; any other content, including an unset register, gives a
  // wrong-kind error.
  const RegVal& r = vm.registers[ins.reg()];
  size_t len;
  if (const VecInt* v = r.as_vec_int()) {
    len = v->size();
  } else if (const VecTnmx* m = r.as_vec_tnmx()) {
    len = m->size();
  } else {
    return std::unexpected(wrong_kind(vm, ins.reg(), KIND_VEC));
  }
  if (auto p = vm.push(static_cast<int64_t>(len), pos); !p) return std::unexpected(p.error());
  return Flow::next();
}

}  // namespace zeva
