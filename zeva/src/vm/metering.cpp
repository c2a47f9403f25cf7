/*
 * Charges handler costs against the VM's step and memory budgets. charge_steps and charge_memory
 * each compare the new total with an inclusive limit and store it only on success.
 */
#include "vm/metering.hpp"

namespace zeva {

std::expected<void, VmError> charge_steps(Vm& vm, uint64_t n, size_t pos) {
  const uint64_t t = saturating_add(vm.steps, n);
  if (t > vm.step_limit) return std::unexpected(VmError::step_limit_exceeded(pos, n, vm.steps, vm.step_limit));
  vm.steps = t;
  return {};
}

std::expected<void, VmError> charge_memory(Vm& vm, uint64_t bytes, size_t pos) {
  uint64_t t;
  if (__builtin_add_overflow(vm.memory_used, bytes, &t) || t > vm.memory_limit)
    return std::unexpected(VmError::memory_limit_exceeded(pos, bytes, vm.memory_used, vm.memory_limit));
  vm.memory_used = t;
  return {};
}

std::expected<void, VmError> charge(Vm& vm, Cost cost, size_t pos) {
  // Memory is charged first, so if the step charge then fails, the memory already charged stays
  // charged.
  if (auto r = charge_memory(vm, cost.bytes, pos); !r) return r;
  return charge_steps(vm, cost.steps, pos);
}

}  // namespace zeva
