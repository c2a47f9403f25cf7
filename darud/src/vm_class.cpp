// darud.vm.Vm: one native machine behind a borrow flag.

#include <unistd.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding.hpp"
#include "bytecode/program.hpp"
#include "errors.hpp"
#include "model_classes.hpp"
#include "vm/vm.hpp"

namespace darud {
namespace {

using zeva::RegKind;
using zeva::RegVal;

// `flag` is placement-constructed in `vm_new` because `tp_alloc` returns raw zeroed memory, and it
// is destroyed explicitly in `vm_dealloc`. `vm` is owned by the object and deleted there. Mutating
// methods take `ExclusiveBorrow` on `flag`; read-only ones take `SharedBorrow`.
struct VmObject {
  PyObject_HEAD BorrowFlag flag;
  zeva::Vm* vm;
};

VmObject* as_vm(PyObject* self) { return reinterpret_cast<VmObject*>(self); }

// Failures the VM classes as program failures become `RuntimeError` with the structured text, host
// allocation failure becomes `MemoryError`, and anything else goes to `raise_internal`.
PyObject* raise_vm_error(const zeva::VmError& err) {
  if (err.is_program_failure()) return raise(PyExc_RuntimeError, err.structured());
  if (err.kind == zeva::VmError::Kind::HostOutOfMemory) return PyErr_NoMemory();
  return raise_internal(err.what);
}

// A request for more than the machine's physical memory can never be met;
// refusing it up front keeps the process from being killed half-way through
// filling it. Smaller requests are left to the allocator.
void require_physical_memory(uint64_t count, size_t element_size) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // `sysconf` returns -1 when it cannot tell, and then the check is skipped rather than refusing
  // everything.
  if (pages <= 0 || page_size <= 0) return;
  const uint64_t physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  // Dividing instead of multiplying keeps `count * element_size` from overflowing. With 8 GiB of
  // physical memory and 8-byte elements the cap is 1,073,741,824 elements, and a count of 2^31
  // throws.
  if (count > physical / element_size) throw std::bad_alloc();
}

// ---- calldata conversion -------------------------------------------------------------

// NotApplicable: the rule does not fit this object and the next one is tried.
// Failed: Python code run by the conversion (__index__, __len__, __getitem__)
// raised, and that exception is passed on unchanged.
enum class Outcome { Converted, NotApplicable, Failed };

// Non-integers are `NotApplicable`. So is an integer outside int64: 2**64 then fails the sequence
// rule and the None test and ends as a `TypeError` naming "int".
Outcome to_i64(PyObject* o, int64_t& out) {
  if (!PyIndex_Check(o)) return Outcome::NotApplicable;
  Ref index = Ref::steal(PyNumber_Index(o));
  if (index) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is a legal value, so it counts as a failure only when an exception is also pending.
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
      out = v;
      return Outcome::Converted;
    }
    // Overflow sets no exception, so returning `NotApplicable` leaves nothing pending; a raising
    // `__index__` reaches `Failed` with its exception still set.
    if (overflow != 0) return Outcome::NotApplicable;
  }
  return Outcome::Failed;
}

Outcome to_vec_int(PyObject* o, zeva::VecInt& out) {
  // `str` is a sequence but is refused here, so "abc" falls through to the unsupported-type
  // `TypeError` instead of being read character by character.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return Outcome::NotApplicable;
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    require_physical_memory(static_cast<uint64_t>(PyBytes_GET_SIZE(o)), sizeof(int64_t));
    // `bytes` are copied as unsigned values 0..255, so b"\x01\xff" becomes [1, 255]; `bytearray`
    // is not `bytes` and takes the generic path below.
    out.assign(p, p + PyBytes_GET_SIZE(o));
    return Outcome::Converted;
  }
  // Without a length there is no sequence to copy, only indexing.
  const PySequenceMethods* sq = Py_TYPE(o)->tp_as_sequence;
  const PyMappingMethods* mp = Py_TYPE(o)->tp_as_mapping;
  // An object with `__getitem__` but no `__len__` is reported as `NotApplicable`, not as a
  // failure.
  if (!(sq && sq->sq_length) && !(mp && mp->mp_length)) return Outcome::NotApplicable;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return Outcome::Failed;
  // Sized up front so an absurd length fails at once with MemoryError.
  require_physical_memory(static_cast<uint64_t>(n), sizeof(int64_t));
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return Outcome::Failed;
    int64_t v;
    const Outcome r = to_i64(item.get(), v);
    // One unconvertible element rejects the whole sequence: [1, 2**70] or [1, "a"] returns
    // `NotApplicable`, and `to_regval` then raises a `TypeError` naming "list", the outer type.
    if (r != Outcome::Converted) return r;
    out.push_back(v);
  }
  return Outcome::Converted;
}

PyObject* unsupported_element(PyObject* o) {
  std::string name = "<unknown>";
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  if (type_name) {
    Py_ssize_t size = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(type_name.get(), &size)) name.assign(s, static_cast<size_t>(size));
  }
  // Discards any error from the name lookup so that only the `TypeError` below is left set.
  PyErr_Clear();
  return raise(PyExc_TypeError, "unsupported calldata element type: " + name +
                                    "; expected int, list[int], TnmxModel, TnmxSample, or None");
}

// Converts one calldata element; false with an exception set on failure.
bool to_regval(ModuleState* st, PyObject* o, RegVal& out) {
  // The order of the tests decides the kind. Models and samples come first, then integers (so
  // `True` becomes 1), then sequences, and None is tested last. An object that is both an index
  // and a sequence is therefore taken as an int.
  if (is_model(st, o)) {
    zeva::TnmxModel m;
    if (!copy_model(o, m)) return false;
    out = RegVal::of_model(std::move(m));
    return true;
  }
  if (is_sample(st, o)) {
    zeva::TnmxSample s;
    if (!copy_sample(o, s)) return false;
    out = RegVal::of_sample(std::move(s));
    return true;
  }
  int64_t v;
  switch (to_i64(o, v)) {
    case Outcome::Converted: out = RegVal::of_int(v); return true;
    case Outcome::Failed: return false;
    case Outcome::NotApplicable: break;
  }
  zeva::VecInt vec;
  switch (to_vec_int(o, vec)) {
    case Outcome::Converted: out = RegVal::of_vec_int(std::move(vec)); return true;
    case Outcome::Failed: return false;
    case Outcome::NotApplicable: break;
  }
  if (o == Py_None) {
    out = RegVal{};
    return true;
  }
  unsupported_element(o);
  return false;
}

// ---- results ---------------------------------------------------------------------------

PyObject* int_list(const std::vector<int64_t>& values) {
  // The list starts with null slots, and `PyList_SET_ITEM` steals each item. An early return drops
  // the half-filled list through `Ref`, which list deallocation tolerates.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = to_py(values[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* to_python(ModuleState* st, const RegVal& v) {
  switch (v.kind()) {
    case RegKind::Unset: return none();
    case RegKind::Int: return to_py(*v.as_int());
    case RegKind::VecInt: return int_list(*v.as_vec_int());
    // A vector of models becomes a list of separate new `TnmxModel` objects, one per element.
    case RegKind::VecTnmx: {
      const zeva::VecTnmx& models = *v.as_vec_tnmx();
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(models.size())));
      if (!list) return nullptr;
      for (size_t i = 0; i < models.size(); ++i) {
        PyObject* item = wrap_model(st, models[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      return list.release();
    }
    case RegKind::Model: return wrap_model(st, *v.as_model());
    case RegKind::Sample: return wrap_sample(st, *v.as_sample());
  }
  // Reached only for a kind outside the enumerated cases.
  return raise_internal("register value of unknown kind");
}

// ---- methods -------------------------------------------------------------------------------

PyObject* vm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The constructor accepts no arguments, so the name list and the output array are both empty.
  if (!parse_args(args, kwargs, "Vm", {}, {})) return nullptr;
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  VmObject* o = as_vm(self.get());
  new (&o->flag) BorrowFlag();
  // If `new` throws, `guarded` sets the exception and `self` is dropped. `vm_dealloc` then sees
  // the zeroed `vm` pointer, and deleting null does nothing.
  return guarded([&]() -> PyObject* {
    o->vm = new zeva::Vm();
    return self.release();
  });
}

void vm_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  VmObject* o = as_vm(self);
  delete o->vm;
  o->flag.~BorrowFlag();
  type->tp_free(self);
  // Instances of a heap type hold a reference to their type, released last once the memory is
  // freed.
  Py_DECREF(type);
}

PyObject* vm_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg[1];
  std::span<const uint8_t> bytes;
  if (!parse_args(args, kwargs, "run", {"bytecode"}, arg) || !arg_bytes(arg[0], "bytecode", bytes)) return nullptr;
  // The borrow is taken after argument parsing and held for the whole run, so the machine cannot
  // be touched by another call meanwhile.
  ExclusiveBorrow borrow(as_vm(self)->flag);
  if (!borrow.ok()) return nullptr;
  return guarded([&]() -> PyObject* {
    auto program = zeva::decode_container(bytes);
    if (!program) return raise_decode_error(PyExc_RuntimeError, program.error(), DecodeForm::Structured);
    if (auto r = as_vm(self)->vm->run(*program); !r) return raise_vm_error(r.error());
    return none();
  });
}

PyObject* vm_set_calldata(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg[1];
  if (!parse_args(args, kwargs, "set_calldata", {"data"}, arg) || !arg_list(arg[0], "data")) return nullptr;
  PyObject* data = arg[0];
  ExclusiveBorrow borrow(as_vm(self)->flag);
  if (!borrow.ok()) return nullptr;
  ModuleState* st = state_of(self);
  return guarded([&]() -> PyObject* {
    // Values are gathered in a local vector, so a conversion failure returns before `set_calldata`
    // and the machine's previous calldata is untouched.
    std::vector<RegVal> values;
    // The length is read again each time: element conversions run Python code
    // that may shrink the list.
    for (Py_ssize_t i = 0; i < PyList_Size(data); ++i) {
#if PY_VERSION_HEX >= 0x030D0000
      // Holding a strong reference keeps the item alive even if its own conversion removes it from
      // the list.
      Ref item = Ref::steal(PyList_GetItemRef(data, i));
#else
      Ref item = Ref::borrow(PyList_GetItem(data, i));
#endif
      if (!item) return nullptr;
      RegVal v;
      if (!to_regval(st, item.get(), v)) return nullptr;
      values.push_back(std::move(v));
    }
    as_vm(self)->vm->set_calldata(std::move(values));
    return none();
  });
}

// `Apply` is fixed at compile time, so one body serves three setters. The value is parsed as an
// unsigned 64-bit integer before the borrow is taken, and it is applied inside `guarded` so a
// `bad_alloc` from `Apply` becomes an exception.
template <void (*Apply)(zeva::Vm&, uint64_t)>
PyObject* set_u64(PyObject* self, PyObject* args, PyObject* kwargs, const char* function, const char* name) {
  PyObject* arg[1];
  uint64_t v;
  if (!parse_args(args, kwargs, function, {name}, arg) || !arg_u64(arg[0], name, v)) return nullptr;
  ExclusiveBorrow borrow(as_vm(self)->flag);
  if (!borrow.ok()) return nullptr;
  return guarded([&]() -> PyObject* {
    Apply(*as_vm(self)->vm, v);
    return none();
  });
}

void apply_step_limit(zeva::Vm& vm, uint64_t v) { vm.set_step_limit(v); }
void apply_memory_limit(zeva::Vm& vm, uint64_t v) { vm.set_memory_limit(v); }
void apply_output_slots(zeva::Vm& vm, uint64_t n) {
  // Checked before the slots are allocated: 2^40 slots of `RegVal` exceed any ordinary host and
  // throw at once.
  require_physical_memory(n, sizeof(RegVal));
  vm.set_output_slots(static_cast<size_t>(n));
}

PyObject* vm_set_step_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_u64<apply_step_limit>(self, args, kwargs, "set_step_limit", "limit");
}
PyObject* vm_set_memory_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_u64<apply_memory_limit>(self, args, kwargs, "set_memory_limit", "bytes");
}
PyObject* vm_set_output_slots(PyObject* self, PyObject* args, PyObject* kwargs) {
  return set_u64<apply_output_slots>(self, args, kwargs, "set_output_slots", "n");
}

PyObject* vm_set_unlimited_steps(PyObject* self, PyObject*) {
  ExclusiveBorrow borrow(as_vm(self)->flag);
  if (!borrow.ok()) return nullptr;
  as_vm(self)->vm->set_unlimited_steps();
  return none();
}

PyObject* vm_reset(PyObject* self, PyObject*) {
  ExclusiveBorrow borrow(as_vm(self)->flag);
  if (!borrow.ok()) return nullptr;
  as_vm(self)->vm->reset();
  return none();
}

PyObject* vm_outputs(PyObject* self, PyObject*) {
  // Read-only methods take the shared form of the borrow; mutating ones take the exclusive form.
  SharedBorrow borrow(as_vm(self)->flag);
  if (!borrow.ok()) return nullptr;
  ModuleState* st = state_of(self);
  return guarded([&]() -> PyObject* {
    const std::vector<RegVal>& slots = as_vm(self)->vm->outputs;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(slots.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < slots.size(); ++i) {
      // Each output is converted into a new Python object, so the returned list shares nothing
      // with the machine.
      PyObject* item = to_python(st, slots[i]);
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

PyObject* vm_stack(PyObject* self, PyObject*) {
  SharedBorrow borrow(as_vm(self)->flag);
  if (!borrow.ok()) return nullptr;
  return int_list(as_vm(self)->vm->stack);
}

// `Counter` is a pointer to a `uint64_t` member of `zeva::Vm`; one instantiation each serves
// `steps`, `instructions` and `memory_used`.
template <uint64_t zeva::Vm::* Counter>
PyObject* counter(PyObject* self, PyObject*) {
  SharedBorrow borrow(as_vm(self)->flag);
  if (!borrow.ok()) return nullptr;
  return to_py(as_vm(self)->vm->*Counter);
}

constexpr int KW = METH_VARARGS | METH_KEYWORDS;

// Methods that take arguments are cast through `void (*)()` as in the verifier table; the
// `METH_NOARGS` ones already have the `PyCFunction` signature.
PyMethodDef VM_METHODS[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vm_run)), KW,
     "run($self, bytecode)\n--\n\n"
     "Executes the bytecode (raw `DUVO` bytes) on this machine. Raises `RuntimeError` with a formatted VM error "
     "on any execution failure; the machine keeps what the failed run left, so outputs, stack and counters can "
     "still be read."},
    {"set_calldata", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vm_set_calldata)), KW,
     "set_calldata($self, data)\n--\n\n"
     "Sets the calldata slots. Each entry may be an `int`, a `list[int]` (or any sequence of ints), a `TnmxModel`, "
     "a `TnmxSample`, or `None`; raises `TypeError` for any other element type and then leaves the previous "
     "calldata in place. This is where a host's values are validated, not the machine."},
    {"set_step_limit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vm_set_step_limit)), KW,
     "set_step_limit($self, limit)\n--\n\n"
     "Sets the step limit, a safety cap against runaway loops. A step is a metered cost unit, not an "
     "instruction: every instruction charges a base cost before dispatch, and opcodes whose work scales with "
     "data charge more. The limit is exact: 0 permits no instructions; `set_unlimited_steps` allows an unbounded "
     "run."},
    {"set_unlimited_steps", vm_set_unlimited_steps, METH_NOARGS,
     "set_unlimited_steps($self)\n--\n\nRemoves the step limit."},
    {"set_memory_limit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vm_set_memory_limit)), KW,
     "set_memory_limit($self, bytes)\n--\n\n"
     "Sets the allocation budget in bytes, a safety cap against oversized models, samples and vectors; 1 GiB by "
     "default."},
    {"set_output_slots", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vm_set_output_slots)), KW,
     "set_output_slots($self, n)\n--\n\n"
     "Sets the number of output slots, all unset. Raises `MemoryError` for more slots than this host can hold."},
    {"outputs", vm_outputs, METH_NOARGS,
     "outputs($self)\n--\n\n"
     "The output slots as a list of typed Python objects: None, int, list[int], list[TnmxModel], TnmxModel or "
     "TnmxSample. Each is a fresh copy; changing it never changes the machine."},
    {"stack", vm_stack, METH_NOARGS, "stack($self)\n--\n\nThe residual value stack, bottom to top."},
    {"steps", counter<&zeva::Vm::steps>, METH_NOARGS,
     "steps($self)\n--\n\nThe steps charged by the last run (also after a failed run)."},
    {"instructions", counter<&zeva::Vm::instructions>, METH_NOARGS,
     "instructions($self)\n--\n\n"
     "The instructions dispatched by the last run; differs from `steps` because an opcode whose work scales with "
     "data charges more than one step per dispatch."},
    {"memory_used", counter<&zeva::Vm::memory_used>, METH_NOARGS,
     "memory_used($self)\n--\n\nThe bytes charged against the allocation budget by the last run."},
    {"reset", vm_reset, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Clears everything a run touches and everything the host installed, keeping the two budgets. A host that "
     "resets must set calldata and output slots again before the next run, or the next program runs against no "
     "calldata and zero output slots."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* VM_DOC = "Vm()\n--\n\nPython wrapper around [`zeva::Vm`].";

// Only `tp_new` is provided, so all setup, including the borrow flag and the machine, happens at
// allocation.
PyType_Slot VM_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(vm_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(vm_dealloc)},
    {Py_tp_methods, VM_METHODS},
    {Py_tp_doc, const_cast<char*>(VM_DOC)},
    {0, nullptr},
};

}  // namespace
}  // namespace darud

// `Py_TPFLAGS_BASETYPE` is absent, so `Vm` cannot be subclassed. `Py_TPFLAGS_IMMUTABLETYPE`
// forbids setting attributes on the class itself, and each instance is exactly `sizeof(VmObject)`
// bytes.
PyType_Spec DARUD_VM_SPEC = {
    "darud.vm.Vm", sizeof(darud::VmObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, darud::VM_SLOTS,
};
