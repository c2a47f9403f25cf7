#pragma once
// darud.vm.TnmxModel and darud.vm.TnmxSample, and what the Vm class needs of
// them to pass models and samples in as calldata and hand outputs back.

#include "binding.hpp"
#include "vm/model.hpp"

namespace darud {

// Instances of the class or of a subclass.
bool is_model(ModuleState* st, PyObject* o);
bool is_sample(ModuleState* st, PyObject* o);

// Copy the wrapped value out of an instance (checked with is_model/is_sample
// first). Returns false with the borrow error set when a concurrent call is
// changing the instance.
bool copy_model(PyObject* o, zeva::TnmxModel& out);
bool copy_sample(PyObject* o, zeva::TnmxSample& out);

// New instances owning the given values; nullptr with an error set on failure.
PyObject* wrap_model(ModuleState* st, zeva::TnmxModel value);
PyObject* wrap_sample(ModuleState* st, zeva::TnmxSample value);

}  // namespace darud
