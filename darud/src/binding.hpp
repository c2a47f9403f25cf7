#pragma once
// Thin RAII layer over the CPython C API shared by every class and function of
// the module.
//
// Registration: each file contributes its members to `module.cpp` through the
// declarations at the bottom of this header (method tables and type specs).
// Heap types are created against the top `darud` module, whose state holds them.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace darud {

// Owning strong reference.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

struct ModuleState {
  PyTypeObject* vm_type = nullptr;
  PyTypeObject* model_type = nullptr;
  PyTypeObject* sample_type = nullptr;
  PyObject* internal_error = nullptr;
};

extern PyModuleDef MODULE_DEF;

// State of the top module, found from an instance of one of its classes.
ModuleState* state_of(PyObject* instance);
ModuleState* state_of_type(PyTypeObject* type);

// ---- errors ----------------------------------------------------------------

// Sets `type` with `message`; returns nullptr so callers can `return raise(...)`.
PyObject* raise(PyObject* type, std::string_view message);
// Broken internal invariant: raises the module's BaseException-derived error.
PyObject* raise_internal(std::string_view message);
// Clears the exception being raised and stores its str() in `out`; false
// (with an error set) if that text cannot be had.
bool take_error_text(std::string& out);
// Adds "while processing '<name>'" to the exception being raised.
void add_processing_note(const char* name);

// Runs `body` so that no C++ exception reaches the interpreter: a failed host
// allocation becomes MemoryError, anything else the internal error.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal(e.what());
  }
}

// ---- arguments ---------------------------------------------------------------

// Parses required parameters `names` by position or keyword into `out`
// (borrowed), with the interpreter's standard wording for missing, surplus,
// duplicated or unknown arguments. At most four parameters.
bool parse_args(PyObject* args, PyObject* kwargs, const char* function, std::initializer_list<const char*> names,
                std::span<PyObject*> out);

// Conversions; on failure they raise (TypeError / OverflowError / the codec's
// error) with the processing note for `name` and return false.
bool arg_bytes(PyObject* o, const char* name, std::span<const uint8_t>& out);  // bytes or subclass only
bool arg_str(PyObject* o, const char* name, std::string_view& out);            // UTF-8 view, valid while o lives
bool arg_list(PyObject* o, const char* name);                                  // list or subclass only
bool arg_u64(PyObject* o, const char* name, uint64_t& out);                    // via __index__
bool arg_i64(PyObject* o, const char* name, int64_t& out);                     // via __index__

// ---- per-instance borrow flag -------------------------------------------------

// 0 = free, n > 0 = n shared borrows, -1 = exclusively borrowed. Conflicting
// calls fail at once instead of waiting.
class BorrowFlag {
 public:
  bool try_exclusive() {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  bool try_shared() {
    int64_t cur = state_.load(std::memory_order_relaxed);
    while (cur >= 0) {
      if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  std::atomic<int64_t> state_{0};
};

// RAII borrows; check `ok()` and return nullptr if false (the error is set).
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& f);
  ~ExclusiveBorrow() {
    if (ok_) flag_.release_exclusive();
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  bool ok() const { return ok_; }

 private:
  BorrowFlag& flag_;
  bool ok_;
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& f);
  ~SharedBorrow() {
    if (ok_) flag_.release_shared();
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  bool ok() const { return ok_; }

 private:
  BorrowFlag& flag_;
  bool ok_;
};

// ---- results -----------------------------------------------------------------

inline PyObject* none() { Py_RETURN_NONE; }
PyObject* to_py(int64_t v);
PyObject* to_py(uint64_t v);
PyObject* to_py(std::string_view utf8);
PyObject* bytes_to_py(std::span<const uint8_t> v);

}  // namespace darud

// ---- members contributed to module.cpp -----------------------------------------
// darud.asm, in __all__ order: parse_vuvid, assemble_source, disassemble,
// instruction_count. Each table ends with a {nullptr} sentinel.
extern PyMethodDef DARUD_ASM_FUNCTIONS[];
// darud.verifier: verify, verify_source.
extern PyMethodDef DARUD_VERIFIER_FUNCTIONS[];
// darud.vm classes: specs named "darud.vm.Vm", "darud.vm.TnmxModel", "darud.vm.TnmxSample".
extern PyType_Spec DARUD_VM_SPEC;
extern PyType_Spec DARUD_MODEL_SPEC;
extern PyType_Spec DARUD_SAMPLE_SPEC;
