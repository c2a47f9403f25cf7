/*
 * Python-facing entry for counting instructions in encoded bytecode, plus the method table that
 * exposes it together with the source and listing functions from asm_source.cpp. Every entry takes
 * positional or keyword arguments, and the table ends with a null sentinel.
 */
#include <span>

#include "asm_source.hpp"
#include "binding.hpp"
#include "bytecode/instruction.hpp"
#include "bytecode/program.hpp"
#include "errors.hpp"

namespace darud {
namespace {

PyObject* instruction_count(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* arg[1];
  if (!parse_args(args, kwargs, "instruction_count", {"bytecode"}, arg)) return nullptr;
  std::span<const uint8_t> bytes;
  // The span points into the bytes object's own buffer, so it stays valid only while the argument
  // lives, which is the whole call.
  if (!arg_bytes(arg[0], "bytecode", bytes)) return nullptr;
  // guarded turns any C++ exception from decoding into a Python error instead of letting it unwind
  // into the interpreter.
  return guarded([&]() -> PyObject* {
    auto program = zeva::decode_container(bytes);
    if (!program) return raise_decode_error(PyExc_ValueError, program.error(), DecodeForm::Structured);
    return to_py(static_cast<uint64_t>(zeva::count_instructions(program->code)));
  });
}

}  // namespace
}  // namespace darud

PyMethodDef DARUD_ASM_FUNCTIONS[] = {
    {"parse_vuvid", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(darud::asm_parse_vuvid)),
     METH_VARARGS | METH_KEYWORDS, darud::PARSE_VUVID_DOC},
    {"assemble_source", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(darud::asm_assemble_source)),
     METH_VARARGS | METH_KEYWORDS, darud::ASSEMBLE_SOURCE_DOC},
    {"disassemble", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(darud::asm_disassemble)),
     METH_VARARGS | METH_KEYWORDS, darud::DISASSEMBLE_DOC},
    {"instruction_count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(darud::instruction_count)),
     METH_VARARGS | METH_KEYWORDS,
     "instruction_count(bytecode)\n--\n\n"
     "Count decoded instructions in raw wire-format bytecode.\n\n# Errors\n\n"
     "Raises `ValueError` if the bytecode cannot be decoded."},
    {nullptr, nullptr, 0, nullptr},
};
