/*
 * Shared CPython helpers used by every binding: finding module state, raising and annotating
 * errors, parsing and converting arguments, the borrow guards' error paths, and converting
 * results. Each failing helper leaves a Python exception set and returns nullptr or false, so a
 * caller can return at once. Conversion failures add a "while processing '<name>'" note so the
 * message names the argument.
 */
#include "binding.hpp"

#include <string>

namespace darud {

ModuleState* state_of_type(PyTypeObject* type) {
  // PyType_GetModuleByDef searches the type's MRO, so this also works for instances of Python
  // subclasses of the module's classes.
  PyObject* module = PyType_GetModuleByDef(type, &MODULE_DEF);
  if (!module) return nullptr;
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

ModuleState* state_of(PyObject* instance) { return state_of_type(Py_TYPE(instance)); }

PyObject* raise(PyObject* type, std::string_view message) {
  // If the message string cannot be created, the MemoryError from that attempt stays set instead.
  // Either way the result is nullptr.
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_internal(std::string_view message) {
  // The module is imported whenever its code runs, so its state is reachable.
  Ref name = Ref::steal(PyUnicode_FromString("darud"));
  // PyImport_GetModule returns a new reference, or null when darud is not in sys.modules;
  // Ref::steal owns it either way.
  Ref module = Ref::steal(name ? PyImport_GetModule(name.get()) : nullptr);
  PyObject* type = PyExc_SystemError;
  // Checks the module's def before reading its state as ModuleState, so an unrelated module named
  // darud is not misread.
  if (module && PyModule_GetDef(module.get()) == &MODULE_DEF) {
    auto* st = static_cast<ModuleState*>(PyModule_GetState(module.get()));
    if (st && st->internal_error) type = st->internal_error;
  }
  // Drops any error from the lookup itself, and any error already pending, so that only the
  // internal error is raised.
  PyErr_Clear();
  return raise(type, message);
}

void add_processing_note(const char* name) {
  const std::string note = std::string("while processing '") + name + "'";
#if PY_VERSION_HEX >= 0x030C0000
  // Python 3.12+ path: takes the raised exception object directly. A null result means no
  // exception is pending and nothing is noted.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  // Keep the original error rather than a failure to annotate it.
  Ref r = Ref::steal(PyObject_CallMethod(exc, "add_note", "s", note.c_str()));
  if (!r) PyErr_Clear();
  // Restores the original exception whether or not add_note succeeded.
  PyErr_SetRaisedException(exc);
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing ensures value is an exception instance that add_note can be called on.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    // Attaches the traceback to the instance before restoring, so the note and the traceback
    // travel together.
    if (tb) PyException_SetTraceback(value, tb);
    Ref r = Ref::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!r) PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
#endif
}

bool take_error_text(std::string& out) {
#if PY_VERSION_HEX >= 0x030C0000
  // Taking the exception clears it from the thread state. The Ref releases it once its str() has
  // been copied out.
  Ref exc = Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  Ref exc = Ref::steal(value);
#endif
  if (!exc) return false;
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  if (!text) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!data) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

bool parse_args(PyObject* args, PyObject* kwargs, const char* function, std::initializer_list<const char*> names,
                std::span<PyObject*> out) {
  // Keyword names plus a null terminator; at most four names fit before the terminator.
  char* kw[5] = {};
  std::string format;
  size_t i = 0;
  for (const char* n : names) {
    if (i >= 4) return raise_internal("too many parameters"), false;
    kw[i++] = const_cast<char*>(n);
    format += 'O';
  }
  // The format is one 'O' per parameter, then ':' and the function name for error messages. For
  // example, {"i", "j"} gives "OO:get_quad".
  format += ':';
  format += function;
  PyObject* o[4] = {};
  int ok = 0;
  // The variadic call needs exactly as many output pointers as the format has 'O's, hence one case
  // per count.
  switch (i) {
    case 0: ok = PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kw); break;
    case 1: ok = PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kw, &o[0]); break;
    case 2: ok = PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kw, &o[0], &o[1]); break;
    case 3: ok = PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kw, &o[0], &o[1], &o[2]); break;
    default: ok = PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kw, &o[0], &o[1], &o[2], &o[3]); break;
  }
  if (!ok) return false;
  // Copies the borrowed pointers into out, stopping at whichever is shorter: the parsed count or
  // out's size.
  for (size_t k = 0; k < i && k < out.size(); ++k) out[k] = o[k];
  return true;
}

namespace {

bool type_error(PyObject* o, const char* expected, const char* name) {
  // %.200s caps the type name length in the message.
  PyErr_Format(PyExc_TypeError, "expected %s, got %.200s", expected, Py_TYPE(o)->tp_name);
  add_processing_note(name);
  return false;
}

}  // namespace

bool arg_bytes(PyObject* o, const char* name, std::span<const uint8_t>& out) {
  if (!PyBytes_Check(o)) return type_error(o, "bytes", name);
  // PyBytes_Check accepts subclasses. The view borrows the object's buffer without copying.
  out = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), static_cast<size_t>(PyBytes_GET_SIZE(o))};
  return true;
}

bool arg_str(PyObject* o, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(o)) return type_error(o, "str", name);
  Py_ssize_t size = 0;
  // Fails for a str holding lone surrogates, which cannot be encoded as UTF-8; that failure raises
  // UnicodeEncodeError.
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (!data) {
    add_processing_note(name);
    return false;
  }
  out = {data, static_cast<size_t>(size)};
  return true;
}

bool arg_list(PyObject* o, const char* name) {
  if (!PyList_Check(o)) return type_error(o, "list", name);
  return true;
}

bool arg_u64(PyObject* o, const char* name, uint64_t& out) {
  // PyNumber_Index accepts any object with __index__ and raises TypeError for others.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (index) {
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // -1 is also the valid value 2^64-1, so only -1 together with a pending error counts as
    // failure; negatives raise OverflowError.
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out = v;
      return true;
    }
  }
  add_processing_note(name);
  return false;
}

bool arg_i64(PyObject* o, const char* name, int64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (index) {
    long long v = PyLong_AsLongLong(index.get());
    // -1 is a legitimate value, so failure needs a pending error as well.
    if (!(v == -1 && PyErr_Occurred())) {
      out = v;
      return true;
    }
  }
  add_processing_note(name);
  return false;
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& f) : flag_(f), ok_(f.try_exclusive()) {
  // The flag is left unchanged on failure; the destructor releases only a borrow that was actually
  // taken.
  if (!ok_) raise(PyExc_RuntimeError, "Already borrowed");
}

SharedBorrow::SharedBorrow(BorrowFlag& f) : flag_(f), ok_(f.try_shared()) {
  if (!ok_) raise(PyExc_RuntimeError, "Already mutably borrowed");
}

// Each conversion returns a new reference, or nullptr with an error set.
PyObject* to_py(int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::string_view utf8) {
  return PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()));
}
PyObject* bytes_to_py(std::span<const uint8_t> v) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
}

}  // namespace darud
