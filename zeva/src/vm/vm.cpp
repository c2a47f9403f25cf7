/*
 * Defines the out-of-line parts of RegVal and Vm: the kind names used in error texts, what copying
 * each kind of register value costs, and VM construction and reset.
 */
#include "vm/vm.hpp"

namespace zeva {

std::string_view kind_name(RegKind kind) {
  switch (kind) {
    case RegKind::Unset: return "unset";
    case RegKind::Int: return "int";
    case RegKind::VecInt: return "vec<int>";
    case RegKind::VecTnmx: return "vec<tnmx>";
    case RegKind::Model: return "model";
    case RegKind::Sample: return "sample";
  }
  // Reached only for a value outside the enumerators.
  return "unset";
}

// Costs saturate rather than wrap. An Int costs 8 bytes and no steps, and a VecInt of n elements
// costs n steps and n × VEC_INT_ELEMENT_BYTES bytes.
Cost RegVal::copy_cost() const {
  switch (kind()) {
    case RegKind::Unset: return {};
    case RegKind::Int: return {8, 0};
    case RegKind::VecInt: {
      const uint64_t n = as_vec_int()->size();
      return {saturating_mul(n, VEC_INT_ELEMENT_BYTES), n};
    }
    case RegKind::VecTnmx: {
      Cost total;
      // A model vector costs the sum of its models' own copy costs.
      for (const TnmxModel& m : *as_vec_tnmx()) {
        const Cost c = m.copy_cost();
        total.bytes = saturating_add(total.bytes, c.bytes);
        total.steps = saturating_add(total.steps, c.steps);
      }
      return total;
    }
    case RegKind::Model: return as_model()->copy_cost();
    case RegKind::Sample: return as_sample()->copy_cost();
  }
  return {};
}

Vm::Vm() {
  // Reserved once so pushes in the run loop never reallocate.
  stack.reserve(STACK_LIMIT);
}

void Vm::reset() {
  stack.clear();
  for (RegVal& r : registers) r = RegVal{};
  loop_stack.clear();
  calldata.clear();
  outputs.clear();
  steps = 0;
  instructions = 0;
  memory_used = 0;
  // Clears any half-opened loop frame so that it cannot reach the next run.
  entering = LoopFrame{};
}

}  // namespace zeva
