/*
 * Defines the TnmxModel and TnmxSample Python classes. Each instance embeds a core value next to a
 * BorrowFlag: getters take a shared borrow, setters an exclusive one, and a conflicting call fails
 * at once with RuntimeError. Construction runs in order: parse and convert the arguments, parse
 * the domain (which needs k), then build the core value inside guarded and place it into freshly
 * allocated memory. The functions at the end let other bindings test, copy out and wrap these
 * objects through the module state.
 */
#include "model_classes.hpp"

#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace darud {
namespace {

using zeva::Domain;
using zeva::TnmxModel;
using zeva::TnmxSample;

template <class Value>
struct Instance {
  PyObject ob_base;
  BorrowFlag flag;
  Value value;
};
using ModelObject = Instance<TnmxModel>;
using SampleObject = Instance<TnmxSample>;

template <class Value>
Instance<Value>* as(PyObject* o) {
  return reinterpret_cast<Instance<Value>*>(o);
}

template <class Value>
PyObject* wrap(PyTypeObject* type, Value value) {
  // A null type means the module state has no class registered, which is reported as the internal
  // error.
  if (!type) return raise_internal("darud.vm classes are not initialised");
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = as<Value>(o);
  // tp_alloc only provides memory, so the C++ members are constructed in place here.
  new (&self->flag) BorrowFlag();
  new (&self->value) Value(std::move(value));
  return o;
}

template <class Value>
void dealloc(PyObject* o) {
  auto* self = as<Value>(o);
  // Members are destroyed in reverse order of construction, and the memory is then freed by the
  // type that allocated it.
  self->value.~Value();
  self->flag.~BorrowFlag();
  PyTypeObject* type = Py_TYPE(o);
  type->tp_free(o);
  // Instances of heap types hold a reference to their type, which is dropped here after the object
  // is freed.
  Py_DECREF(type);
}

// ---- domain parsing -----------------------------------------------------------------

void append_utf8(std::string& out, Py_UCS4 c) {
  // Standard UTF-8 encoding of one code point. For example, U+00E9 becomes 0xC3 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The name as a string literal, working on code points so that any str
// (lone surrogates included) can be shown.
std::string quoted(PyObject* name) {
  std::string out = "\"";
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  const int kind = PyUnicode_KIND(name);
  const void* data = PyUnicode_DATA(name);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c == ' ' || Py_UNICODE_ISPRINTABLE(c)) {
      append_utf8(out, c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += '"';
  return out;
}

// domain must be a str; k is absent when not given or None.
std::optional<Domain> parse_domain(PyObject* name, std::optional<int64_t> k) {
  // Compares with ASCII text; this comparison does not raise.
  auto is = [name](const char* text) { return PyUnicode_CompareWithASCIIString(name, text) == 0; };
  if (is("integer")) {
    // The comma operator sets the ValueError and returns nullopt in one statement.
    if (!k) return raise(PyExc_ValueError, "integer domain requires k argument"), std::nullopt;
    // For example, k=1 gives "integer domain requires k >= 2, got k=1".
    if (*k < 2) {
      return raise(PyExc_ValueError, "integer domain requires k >= 2, got k=" + zeva::to_decimal(*k)), std::nullopt;
    }
    return Domain::integer(*k);
  }
  const bool binary = is("binary");
  if (binary || is("spin")) {
    // For binary and spin, any k that is given is an error; None counts as not given.
    if (k) return raise(PyExc_ValueError, "domain=" + quoted(name) + " does not take k"), std::nullopt;
    return binary ? Domain::binary() : Domain::spin();
  }
  raise(PyExc_ValueError, "unknown domain " + quoted(name) + "; expected \"binary\", \"spin\", or \"integer\"");
  return std::nullopt;
}

bool arg_domain_name(PyObject* o) {
  if (PyUnicode_Check(o)) return true;
  std::string_view unused;
  // A non-str goes through arg_str only to raise the same TypeError with the "domain" note.
  return arg_str(o, "domain", unused);  // raises the conversion error
}

bool arg_optional_k(PyObject* o, std::optional<int64_t>& k) {
  // Null means the keyword was omitted.
  if (!o || o == Py_None) return true;
  int64_t v;
  if (!arg_i64(o, "k", v)) return false;
  k = v;
  return true;
}

bool arg_grid(PyObject* rows_arg, PyObject* cols_arg, uint64_t& rows, uint64_t& cols) {
  // Omitted rows or cols leave the caller's 0 in place.
  return (!rows_arg || arg_u64(rows_arg, "rows", rows)) && (!cols_arg || arg_u64(cols_arg, "cols", cols));
}

bool arg_values(PyObject* o, std::vector<int64_t>& out) {
  // A str is a sequence, but it is rejected here because its items are not ints.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of int, got %.200s", Py_TYPE(o)->tp_name);
    add_processing_note("values");
    return false;
  }
  // An impossible length fails here with MemoryError instead of growing
  // towards it item by item.
  const Py_ssize_t expected = PySequence_Size(o);
  if (expected < 0) return add_processing_note("values"), false;
  // reserve is only a capacity hint from the starting length; the loop below decides the real
  // count.
  out.reserve(static_cast<size_t>(expected));
  // Items may change the sequence while they convert: read the length afresh.
  for (Py_ssize_t i = 0;; ++i) {
    // Converting an item can run __index__, which may shrink or grow the sequence. For example, if
    // it shrinks from 5 to 3 while item 1 converts, the loop stops after item 2.
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return add_processing_note("values"), false;
    if (i >= n) return true;
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return add_processing_note("values"), false;
    int64_t v;
    if (!arg_i64(item.get(), "values", v)) return false;
    out.push_back(v);
  }
}

PyObject* domain_name(const Domain& d) { return to_py(d.name()); }

PyObject* domain_k(const Domain& d) {
  // Returns None for every domain other than integer.
  if (d.kind() != Domain::Kind::Integer) return none();
  return to_py(d.k());
}

// ---- TnmxModel -------------------------------------------------------------------------

PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"domain", "size", "rows", "cols", "k", nullptr};
  PyObject *domain_arg, *size_arg, *rows_arg = nullptr, *cols_arg = nullptr, *k_arg = nullptr;
  // domain and size are required. The three optional arguments stay null when omitted, which the
  // converters read as absent.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO:TnmxModel", const_cast<char**>(kw), &domain_arg, &size_arg,
                                   &rows_arg, &cols_arg, &k_arg)) {
    return nullptr;
  }
  uint64_t size = 0, rows = 0, cols = 0;
  std::optional<int64_t> k;
  // Every argument is converted before the domain is parsed, because the domain check needs k.
  if (!arg_domain_name(domain_arg) || !arg_u64(size_arg, "size", size) || !arg_grid(rows_arg, cols_arg, rows, cols) ||
      !arg_optional_k(k_arg, k)) {
    return nullptr;
  }
  auto domain = parse_domain(domain_arg, k);
  if (!domain) return nullptr;
  // Constructing the core model may throw; guarded turns that into MemoryError or the internal
  // error.
  return guarded([&] { return wrap(type, TnmxModel(*domain, size, rows, cols)); });
}

// Read-only access for getters and other shared calls.
template <class Value, class F>
PyObject* read(PyObject* self, F&& f) {
  // The shared borrow is held for the whole callback, including building the result. An exclusive
  // borrow in progress makes this fail with RuntimeError.
  SharedBorrow borrow(as<Value>(self)->flag);
  if (!borrow.ok()) return nullptr;
  // std::as_const means the callback can only read the value.
  return guarded([&] { return f(std::as_const(as<Value>(self)->value)); });
}

PyObject* model_domain(PyObject* self, void*) {
  return read<TnmxModel>(self, [](const TnmxModel& m) { return domain_name(m.domain()); });
}
PyObject* model_k(PyObject* self, void*) {
  return read<TnmxModel>(self, [](const TnmxModel& m) { return domain_k(m.domain()); });
}
PyObject* model_size(PyObject* self, void*) {
  return read<TnmxModel>(self, [](const TnmxModel& m) { return to_py(m.size()); });
}
PyObject* model_rows(PyObject* self, void*) {
  return read<TnmxModel>(self, [](const TnmxModel& m) { return to_py(m.rows()); });
}
PyObject* model_cols(PyObject* self, void*) {
  return read<TnmxModel>(self, [](const TnmxModel& m) { return to_py(m.cols()); });
}

PyObject* model_get_linear(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  uint64_t i;
  // Arguments are converted before any borrow is taken, so Python code run by __index__ sees the
  // object free.
  if (!parse_args(args, kwargs, "get_linear", {"i"}, a) || !arg_u64(a[0], "i", i)) return nullptr;
  return read<TnmxModel>(self, [i](const TnmxModel& m) { return to_py(m.get_linear(i)); });
}

PyObject* model_get_quad(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  uint64_t i, j;
  if (!parse_args(args, kwargs, "get_quad", {"i", "j"}, a) || !arg_u64(a[0], "i", i) || !arg_u64(a[1], "j", j)) {
    return nullptr;
  }
  return read<TnmxModel>(self, [i, j](const TnmxModel& m) { return to_py(m.get_quad(i, j)); });
}

template <class F>
PyObject* write_model(PyObject* self, F&& f) {
  // The exclusive borrow fails if any read or write is in progress on this object.
  ExclusiveBorrow borrow(as<TnmxModel>(self)->flag);
  if (!borrow.ok()) return nullptr;
  return guarded([&] {
    f(as<TnmxModel>(self)->value);
    return none();
  });
}

PyObject* model_set_linear(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  uint64_t i;
  int64_t v;
  if (!parse_args(args, kwargs, "set_linear", {"i", "value"}, a) || !arg_u64(a[0], "i", i) ||
      !arg_i64(a[1], "value", v)) {
    return nullptr;
  }
  return write_model(self, [&](TnmxModel& m) { m.set_linear(i, v); });
}

PyObject* model_set_quad(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  uint64_t i, j;
  int64_t v;
  if (!parse_args(args, kwargs, "set_quad", {"i", "j", "value"}, a) || !arg_u64(a[0], "i", i) ||
      !arg_u64(a[1], "j", j) || !arg_i64(a[2], "value", v)) {
    return nullptr;
  }
  return write_model(self, [&](TnmxModel& m) { m.set_quad(i, j, v); });
}

// One list of (key, coefficient) tuples in key order.
template <class Key>
PyObject* items(const zeva::TermMap& terms, Key&& key) {
  // The list is presized to terms.size() and filled slot by slot. If a conversion fails partway,
  // dropping the Ref frees the partly filled list.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(terms.size())));
  if (!list) return nullptr;
  Py_ssize_t n = 0;
  for (const zeva::Term& t : terms) {
    Ref k = Ref::steal(key(t));
    Ref c = Ref::steal(to_py(t.coef));
    if (!k || !c) return nullptr;
    // PyTuple_Pack takes its own references, so k and c release theirs at the end of each
    // iteration.
    PyObject* pair = PyTuple_Pack(2, k.get(), c.get());
    if (!pair) return nullptr;
    // PyList_SET_ITEM steals the new tuple.
    PyList_SET_ITEM(list.get(), n++, pair);
  }
  return list.release();
}

PyObject* model_linear_items(PyObject* self, PyObject* args, PyObject* kwargs) {
  // An empty name list accepts no arguments and rejects any that are given.
  if (!parse_args(args, kwargs, "linear_items", {}, {})) return nullptr;
  return read<TnmxModel>(
      self, [](const TnmxModel& m) { return items(m.linear(), [](const zeva::Term& t) { return to_py(t.i); }); });
}

PyObject* model_quadratic_items(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!parse_args(args, kwargs, "quadratic_items", {}, {})) return nullptr;
  return read<TnmxModel>(self, [](const TnmxModel& m) {
    // The key is an (i, j) tuple, so each item has the form ((i, j), coefficient).
    return items(m.quadratic(), [](const zeva::Term& t) -> PyObject* {
      Ref i = Ref::steal(to_py(t.i));
      Ref j = Ref::steal(to_py(t.j));
      if (!i || !j) return nullptr;
      return PyTuple_Pack(2, i.get(), j.get());
    });
  });
}

PyObject* model_repr(PyObject* self) {
  return read<TnmxModel>(self, [](const TnmxModel& m) {
    return to_py("TnmxModel(domain=" + std::string(m.domain().name()) + ", size=" + zeva::to_decimal(m.size()) + ")");
  });
}

// ---- TnmxSample -----------------------------------------------------------------------

PyObject* sample_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"domain", "values", "rows", "cols", "k", nullptr};
  PyObject *domain_arg, *values_arg, *rows_arg = nullptr, *cols_arg = nullptr, *k_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO:TnmxSample", const_cast<char**>(kw), &domain_arg, &values_arg,
                                   &rows_arg, &cols_arg, &k_arg)) {
    return nullptr;
  }
  // Conversion runs inside guarded as well, because filling the values vector can throw bad_alloc.
  return guarded([&]() -> PyObject* {
    std::vector<int64_t> values;
    uint64_t rows = 0, cols = 0;
    std::optional<int64_t> k;
    if (!arg_domain_name(domain_arg) || !arg_values(values_arg, values) || !arg_grid(rows_arg, cols_arg, rows, cols) ||
        !arg_optional_k(k_arg, k)) {
      return nullptr;
    }
    auto domain = parse_domain(domain_arg, k);
    if (!domain) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
      // Every value is checked against the domain before anything is built. For example, 2 at
      // index 3 under binary raises "sample value 2 at variable 3 is outside the ... domain",
      // completed by the domain's display text.
      if (!domain->contains(values[i])) {
        return raise(PyExc_ValueError, "sample value " + zeva::to_decimal(values[i]) + " at variable " +
                                           zeva::to_decimal(static_cast<uint64_t>(i)) + " is outside the " +
                                           domain->display() + " domain");
      }
    }
    return wrap(type, TnmxSample(*domain, std::move(values), rows, cols));
  });
}

PyObject* sample_domain(PyObject* self, void*) {
  return read<TnmxSample>(self, [](const TnmxSample& s) { return domain_name(s.domain()); });
}
PyObject* sample_k(PyObject* self, void*) {
  return read<TnmxSample>(self, [](const TnmxSample& s) { return domain_k(s.domain()); });
}
PyObject* sample_rows(PyObject* self, void*) {
  return read<TnmxSample>(self, [](const TnmxSample& s) { return to_py(s.rows()); });
}
PyObject* sample_cols(PyObject* self, void*) {
  return read<TnmxSample>(self, [](const TnmxSample& s) { return to_py(s.cols()); });
}
PyObject* sample_values(PyObject* self, void*) {
  return read<TnmxSample>(self, [](const TnmxSample& s) -> PyObject* {
    // Builds a fresh list on each call, presized to the sample length.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(s.length())));
    if (!list) return nullptr;
    for (size_t i = 0; i < s.length(); ++i) {
      PyObject* v = to_py(s.value(i));
      if (!v) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    return list.release();
  });
}

PyObject* sample_repr(PyObject* self) {
  return read<TnmxSample>(self, [](const TnmxSample& s) {
    return to_py("TnmxSample(domain=" + std::string(s.domain().name()) + ", len=" + zeva::to_decimal(s.length()) + ")");
  });
}

// ---- tables -----------------------------------------------------------------------------

PyCFunction method(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
  // Routes through void(*)() so the three-argument function can be stored as a PyCFunction without
  // a direct incompatible cast.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef MODEL_METHODS[] = {
    {"get_linear", method(model_get_linear), METH_VARARGS | METH_KEYWORDS,
     "get_linear($self, i)\n--\n\nReturn the linear coefficient of variable `i`, 0 when the term is absent."},
    {"set_linear", method(model_set_linear), METH_VARARGS | METH_KEYWORDS,
     "set_linear($self, i, value)\n--\n\nSet the linear coefficient of variable `i`; a value of 0 removes the term.\n"
     "`i` is not checked against `size`."},
    {"get_quad", method(model_get_quad), METH_VARARGS | METH_KEYWORDS,
     "get_quad($self, i, j)\n--\n\nReturn the coefficient of the pair (i, j), 0 when absent; (i, j) and (j, i) name "
     "the same term."},
    {"set_quad", method(model_set_quad), METH_VARARGS | METH_KEYWORDS,
     "set_quad($self, i, j, value)\n--\n\nSet the coefficient of the pair, stored as (min(i, j), max(i, j)); a value "
     "of 0 removes the term. Indices are not checked against `size`."},
    {"linear_items", method(model_linear_items), METH_VARARGS | METH_KEYWORDS,
     "linear_items($self)\n--\n\nReturn the sparse linear terms as `list[(index, coefficient)]`."},
    {"quadratic_items", method(model_quadratic_items), METH_VARARGS | METH_KEYWORDS,
     "quadratic_items($self)\n--\n\nReturn the sparse quadratic terms as `list[((i, j), coefficient)]`\nwith "
     "`i <= j`."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes each attribute read-only.
PyGetSetDef MODEL_GETSET[] = {
    {"domain", model_domain, nullptr, "The domain name: \"binary\", \"spin\" or \"integer\".", nullptr},
    {"k", model_k, nullptr, "k of an integer domain, else None.", nullptr},
    {"size", model_size, nullptr, "The number of variables.", nullptr},
    {"rows", model_rows, nullptr, "Grid rows; 0 when no grid is set.", nullptr},
    {"cols", model_cols, nullptr, "Grid columns; 0 when no grid is set.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef SAMPLE_GETSET[] = {
    {"domain", sample_domain, nullptr, "The domain name: \"binary\", \"spin\" or \"integer\".", nullptr},
    {"k", sample_k, nullptr, "k of an integer domain, else None.", nullptr},
    {"values", sample_values, nullptr, "The values, as a new list each time.", nullptr},
    {"rows", sample_rows, nullptr, "Grid rows; 0 when no grid is set.", nullptr},
    {"cols", sample_cols, nullptr, "Grid columns; 0 when no grid is set.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char MODEL_DOC[] =
    "TnmxModel(domain, size, rows=0, cols=0, k=None)\n--\n\n"
    "A quadratic model: `size` variables over one domain (\"binary\", \"spin\", or \"integer\" with `k` values), an "
    "optional rows x cols grid, and sparse integer linear and quadratic coefficients. Built here or by a program, "
    "copied in as calldata and out of the output slots of a `Vm`.\n\n"
    "Raises `ValueError` for an unknown domain name or a `k` that does not fit the domain.";

const char SAMPLE_DOC[] =
    "TnmxSample(domain, values, rows=0, cols=0, k=None)\n--\n\n"
    "One value per variable, each inside the domain, with an optional rows x cols grid. Immutable.\n\n"
    "Raises `ValueError` for an unknown domain name, a `k` that does not fit the domain, or a value outside it.";

PyType_Slot MODEL_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(model_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<TnmxModel>)},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_tp_methods, MODEL_METHODS},
    {Py_tp_getset, MODEL_GETSET},
    {Py_tp_doc, const_cast<char*>(MODEL_DOC)},
    {0, nullptr},
};

// TnmxSample has no methods slot: the getters are its whole public surface.
PyType_Slot SAMPLE_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(sample_new)},   {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<TnmxSample>)},
    {Py_tp_repr, reinterpret_cast<void*>(sample_repr)}, {Py_tp_getset, SAMPLE_GETSET},
    {Py_tp_doc, const_cast<char*>(SAMPLE_DOC)},         {0, nullptr},
};

}  // namespace

// PyObject_TypeCheck accepts subclasses. The result is false when the state or the registered type
// is missing.
bool is_model(ModuleState* st, PyObject* o) { return st && st->model_type && PyObject_TypeCheck(o, st->model_type); }
bool is_sample(ModuleState* st, PyObject* o) { return st && st->sample_type && PyObject_TypeCheck(o, st->sample_type); }

template <class Value>
static bool copy_out(PyObject* o, Value& out) {
  // Copies the core value under a shared borrow, so the copy cannot overlap a write.
  SharedBorrow borrow(as<Value>(o)->flag);
  if (!borrow.ok()) return false;
  try {
    out = as<Value>(o)->value;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

bool copy_model(PyObject* o, TnmxModel& out) { return copy_out(o, out); }
bool copy_sample(PyObject* o, TnmxSample& out) { return copy_out(o, out); }

// A null state leads to wrap's internal error for uninitialised classes.
PyObject* wrap_model(ModuleState* st, TnmxModel value) { return wrap(st ? st->model_type : nullptr, std::move(value)); }
PyObject* wrap_sample(ModuleState* st, TnmxSample value) {
  return wrap(st ? st->sample_type : nullptr, std::move(value));
}

}  // namespace darud

// The basic size covers the embedded flag and value. BASETYPE allows Python subclasses, which
// dealloc handles through Py_TYPE. IMMUTABLETYPE prevents setting attributes on the class itself.
PyType_Spec DARUD_MODEL_SPEC = {
    "darud.vm.TnmxModel",
    sizeof(darud::ModelObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    darud::MODEL_SLOTS,
};

PyType_Spec DARUD_SAMPLE_SPEC = {
    "darud.vm.TnmxSample",
    sizeof(darud::SampleObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    darud::SAMPLE_SLOTS,
};
