/*
 * Implements the two functions of `darud.verifier`. `verify` decodes a bytecode container into a
 * `zeva::Program`, while `verify_source` assembles `.vuvid` text straight into one. Both pass the
 * program to `verified`, which runs the default verifier and either returns None or raises through
 * `raise_verify_error`. The native work runs inside `guarded`, and the functions are exported
 * through the sentinel-terminated `DARUD_VERIFIER_FUNCTIONS` table that `module.cpp` installs in
 * the submodule.
 */
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>

#include "assembler/assembler.hpp"
#include "binding.hpp"
#include "bytecode/program.hpp"
#include "errors.hpp"
#include "verifier/verifier.hpp"

namespace darud {
namespace {

PyObject* verified(const zeva::Program& program) {
  auto result = zeva::default_verifier().verify(program);
  // Only the first violation reported by the verifier becomes the exception; success is returned
  // as a new reference to None.
  if (!result) return raise_verify_error(result.error());
  return none();
}

PyObject* verify(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* arg[1];
  if (!parse_args(args, kwargs, "verify", {"bytecode"}, arg)) return nullptr;
  std::span<const uint8_t> bytes;
  if (!arg_bytes(arg[0], "bytecode", bytes)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto program = zeva::decode_container(bytes);
    // A container that fails to decode raises `ValueError` here, whereas `Vm.run` reports the same
    // decode failure as `RuntimeError`.
    if (!program) return raise_decode_error(PyExc_ValueError, program.error(), DecodeForm::Structured);
    return verified(*program);
  });
}

PyObject* verify_source(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* arg[1];
  if (!parse_args(args, kwargs, "verify_source", {"source"}, arg)) return nullptr;
  std::string_view source;
  if (!arg_str(arg[0], "source", source)) return nullptr;
  return guarded([&]() -> PyObject* {
    // Verified as assembled; writing a container and reading it back would give the same program.
    auto program = vuvid::assemble_str(source);
    // Assembly errors are raised as `ValueError` carrying the assembler's display text, before any
    // verification runs.
    if (!program) return raise(PyExc_ValueError, program.error().display());
    return verified(*program);
  });
}

// `METH_VARARGS | METH_KEYWORDS` makes the interpreter call the function with three arguments.
// Casting through `void (*)()` stores that three-argument function in the two-argument
// `PyCFunction` field without a direct incompatible-pointer cast.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction with_keywords() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace
}  // namespace darud

// Each docstring begins "name(args)\n--\n\n", the form from which the interpreter derives
// `__text_signature__`. The all-null last entry ends the walk in `add_functions`.
PyMethodDef DARUD_VERIFIER_FUNCTIONS[] = {
    {"verify", darud::with_keywords<darud::verify>(), METH_VARARGS | METH_KEYWORDS,
     "verify(bytecode)\n"
     "--\n"
     "\n"
     "Run the default bytecode verifier over pre-assembled bytecode bytes.\n"
     "\n"
     "Decodes *bytecode* into a [`Program`] and runs all verification phases\n"
     "(structural, jump-target, loop-nesting, register type-state, stack depth).\n"
     "\n"
     "# Errors\n"
     "\n"
     "Raises ``ValueError`` if the bytecode cannot be decoded, or on the first\n"
     "violation found.  The message starts with the variant name for\n"
     "programmatic dispatch: ``\"<Variant>: <description>\"``."},
    {"verify_source", darud::with_keywords<darud::verify_source>(), METH_VARARGS | METH_KEYWORDS,
     "verify_source(source)\n"
     "--\n"
     "\n"
     "Assemble `.vuvid` source and run the default bytecode verifier.\n"
     "\n"
     "Equivalent to assembling with ``darud.asm.assemble_source`` and then\n"
     "calling :func:`verify`, but in a single round-trip.\n"
     "\n"
     "# Errors\n"
     "\n"
     "Raises ``ValueError`` on assembly failure or any verification violation."},
    {nullptr, nullptr, 0, nullptr},
};
