/*
 * Defines the `darud` extension module using multi-phase initialisation. `exec_module` creates the
 * `InternalError` exception and three submodules (`asm`, `vm` and `verifier`), attaching each to
 * the top module and entering it in `sys.modules` under its dotted name. Every function, type and
 * constant goes in through `add_member`, which also maintains each module's `__all__` list. The
 * three `vm` types and the exception are stored in the per-module `ModuleState`, and `traverse`,
 * `clear` and `free_module` report and release those four references for the garbage collector.
 */
#include <cstring>

#include "binding.hpp"

namespace darud {
namespace {

constexpr const char* MODULE_DOC =
    "Toolchain of a small metered virtual machine that builds quadratic optimisation models: assemble `.vuvid` "
    "source into bytecode (darud.asm), verify it statically (darud.verifier) and run it under step and memory "
    "budgets (darud.vm). darud is a single extension module, not a package: its submodules are registered both as "
    "attributes of the parent module and in `sys.modules` under their dotted names, so that `import darud.vm` and "
    "from-imports of submodule members such as `from darud.asm import assemble_source` resolve.";

ModuleState* state(PyObject* m) { return static_cast<ModuleState*>(PyModule_GetState(m)); }

// Sets the attribute and appends its name to the module's __all__.
int add_member(PyObject* module, const char* name, PyObject* value) {
  // The first member added to a module creates its `__all__`, and later calls append to that same
  // list. Only `AttributeError` counts as "absent"; any other lookup failure is passed on as -1.
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

// Walks the table up to its sentinel entry with a null `ml_name`. Each function is bound with the
// module as its self and the module's name as its `__module__`.
int add_functions(PyObject* module, PyMethodDef* defs) {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return -1;
  for (PyMethodDef* d = defs; d->ml_name; ++d) {
    Ref f = Ref::steal(PyCFunction_NewEx(d, module, modname.get()));
    if (!f || add_member(module, d->ml_name, f.get()) < 0) return -1;
  }
  return 0;
}

// The type is created against the top module, not the submodule it is listed in, so
// `PyType_GetModule` on it yields `darud`, whose state holds the shared type pointers.
int add_type(PyObject* top, PyObject* module, PyType_Spec* spec, PyTypeObject** slot) {
  PyObject* type = PyType_FromModuleAndSpec(top, spec, nullptr);
  if (!type) return -1;
  *slot = reinterpret_cast<PyTypeObject*>(type);
  // The attribute name is the part after the last dot, so the spec name "darud.vm.Vm" becomes the
  // attribute "Vm".
  const char* dot = std::strrchr(spec->name, '.');
  return add_member(module, dot ? dot + 1 : spec->name, type);
}

int set_item(PyObject* mapping, const char* key, PyObject* value) {
  Ref k = Ref::steal(PyUnicode_FromString(key));
  return k ? PyObject_SetItem(mapping, k.get(), value) : -1;
}

// `dotted` must contain a dot, because the short name is taken as everything after the last one:
// "darud.asm" is attached to the parent as "asm".
Ref add_submodule(PyObject* top, PyObject* sys_modules, const char* dotted) {
  Ref sub = Ref::steal(PyModule_New(dotted));
  if (!sub) return {};
  const char* short_name = std::strrchr(dotted, '.') + 1;
  if (add_member(top, short_name, sub.get()) < 0) return {};
  if (set_item(sys_modules, dotted, sub.get()) < 0) return {};
  return sub;
}

int exec_module(PyObject* m) {
  ModuleState* st = state(m);
  // The exception derives from `BaseException`, not `Exception`, so a plain `except Exception`
  // handler does not swallow it.
  st->internal_error = PyErr_NewExceptionWithDoc("darud.InternalError",
                                                 "A broken internal invariant of darud; never expected in normal use.",
                                                 PyExc_BaseException, nullptr);
  if (!st->internal_error) return -1;

  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return -1;
  Ref sys_modules = Ref::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!sys_modules) return -1;

  Ref asm_mod = add_submodule(m, sys_modules.get(), "darud.asm");
  if (!asm_mod || add_functions(asm_mod.get(), DARUD_ASM_FUNCTIONS) < 0) return -1;

  // `vm` is built by hand instead of through `add_submodule`, so it is attached to `darud` and to
  // `sys.modules` only after its types and constants are in place.
  Ref vm_mod = Ref::steal(PyModule_New("darud.vm"));
  if (!vm_mod) return -1;
  if (add_type(m, vm_mod.get(), &DARUD_VM_SPEC, &st->vm_type) < 0) return -1;
  if (add_type(m, vm_mod.get(), &DARUD_MODEL_SPEC, &st->model_type) < 0) return -1;
  if (add_type(m, vm_mod.get(), &DARUD_SAMPLE_SPEC, &st->sample_type) < 0) return -1;
  // The constants are 10,000,000 steps and 1,073,741,824 bytes (1 GiB); they are only published
  // here, not applied to any machine.
  Ref step_limit = Ref::steal(PyLong_FromUnsignedLongLong(10000000ull));
  Ref memory_limit = Ref::steal(PyLong_FromUnsignedLongLong(1073741824ull));
  if (!step_limit || !memory_limit) return -1;
  if (add_member(vm_mod.get(), "DEFAULT_STEP_LIMIT", step_limit.get()) < 0) return -1;
  if (add_member(vm_mod.get(), "DEFAULT_MEMORY_LIMIT", memory_limit.get()) < 0) return -1;
  if (add_member(m, "vm", vm_mod.get()) < 0) return -1;
  if (set_item(sys_modules.get(), "darud.vm", vm_mod.get()) < 0) return -1;

  Ref verifier_mod = add_submodule(m, sys_modules.get(), "darud.verifier");
  if (!verifier_mod || add_functions(verifier_mod.get(), DARUD_VERIFIER_FUNCTIONS) < 0) return -1;
  return 0;
}

// Visits exactly the four references held in `ModuleState`, so a cycle through a type and its
// module can be collected.
int traverse(PyObject* m, visitproc visit, void* arg) {
  ModuleState* st = state(m);
  Py_VISIT(st->vm_type);
  Py_VISIT(st->model_type);
  Py_VISIT(st->sample_type);
  Py_VISIT(st->internal_error);
  return 0;
}

int clear(PyObject* m) {
  ModuleState* st = state(m);
  Py_CLEAR(st->vm_type);
  Py_CLEAR(st->model_type);
  Py_CLEAR(st->sample_type);
  Py_CLEAR(st->internal_error);
  return 0;
}

// `m_free` receives a `void*`, so it casts the pointer and reuses `clear` to drop the same four
// references.
void free_module(void* m) { clear(static_cast<PyObject*>(m)); }

// `Py_mod_gil` is declared only where the interpreter defines that slot, marking the module as
// usable without the GIL; concurrent use of one `Vm` is met by its borrow flag instead.
PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

}  // namespace

// The module has no functions of its own (the method table is `nullptr`); everything callable
// lives in the submodules.
PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, "darud", MODULE_DOC, sizeof(ModuleState), nullptr, SLOTS, traverse, clear, free_module,
};

}  // namespace darud

// Only returns the definition; the interpreter then runs `exec_module` to fill the module in.
PyMODINIT_FUNC PyInit_darud(void) { return PyModuleDef_Init(&darud::MODULE_DEF); }
