/*
 * Implements parse_vuvid, assemble_source and disassemble. Each follows the same pattern: convert
 * the arguments, then run the core assembler or decoder inside guarded, then turn either the
 * result or the core error into a Python value or exception. parse_vuvid also re-walks the
 * assembled code one instruction at a time to build a dict of instructions and jump targets. The
 * docstring constants begin with a "name(args)\n--\n\n" line, which the interpreter reads as the
 * text signature.
 */
#include "asm_source.hpp"

#include <new>
#include <stdexcept>

#include "assembler/assembler.hpp"
#include "bytecode/instruction.hpp"
#include "bytecode/program.hpp"
#include "common/text.hpp"
#include "disasm/listing.hpp"
#include "errors.hpp"

namespace darud {

const char PARSE_VUVID_DOC[] =
    "parse_vuvid(source)\n--\n\n"
    "Parse `.vuvid` source and return a dict consumable by\n"
    "`zeva_py.program.program_from_vuvid`.\n\n"
    "# Errors\n\n"
    "Raises `ValueError` on any parse or assembly failure; the message\n"
    "includes the offending line/column.";

const char ASSEMBLE_SOURCE_DOC[] =
    "assemble_source(source)\n--\n\n"
    "Assemble `.vuvid` source and return the raw wire-format bytes.\n\n"
    "# Errors\n\n"
    "Raises `ValueError` on any parse or assembly failure.";

const char DISASSEMBLE_DOC[] =
    "disassemble(bytecode)\n--\n\n"
    "Disassemble ZEVA bytecode into a human-readable listing.\n\n"
    "The listing format matches `tarnel dism`: one instruction per line\n"
    "with pc offsets and `.N` labels for jump targets. It is **not**\n"
    "round-trippable through [`parse_vuvid`] \xe2\x80\x94 use it for display only.\n\n"
    "# Errors\n\n"
    "Raises `ValueError` if `bytecode` is not a valid DUVO file, or on any\n"
    "write error (which should not occur as the underlying writer is an\n"
    "in-memory buffer).";

namespace {

bool source_arg(PyObject* args, PyObject* kwargs, const char* function, std::string_view& source) {
  PyObject* arg[1];
  // Short-circuits: arg_str runs only after parsing succeeds, and each failure leaves its own
  // Python error set.
  return parse_args(args, kwargs, function, {"source"}, arg) && arg_str(arg[0], "source", source);
}

std::expected<zeva::Program, vuvid::AsmError> assemble(std::string_view source) { return vuvid::assemble_str(source); }

PyObject* raise_asm_error(const vuvid::AsmError& err) { return raise(PyExc_ValueError, err.display()); }

PyObject* set_new_item(PyObject* dict, Ref key, Ref value) {
  // Takes both Refs by value, so key and value are released on every path. A null key or value
  // means its conversion has already raised.
  if (!key || !value || PyDict_SetItem(dict, key.get(), value.get()) < 0) return nullptr;
  return dict;
}

PyObject* program_dict(const zeva::Program& program) {
  Ref instructions = Ref::steal(PyList_New(0));
  if (!instructions) return nullptr;
  // Splits the code into one tuple per instruction: (opcode byte, operand bytes, pc). For example,
  // a 3-byte instruction at pc 10 gives (code[10], code[11..12], 10).
  std::span<const uint8_t> code(program.code);
  size_t pc = 0;
  while (pc < code.size()) {
    auto d = zeva::decode_instruction(code.subspan(pc));
    // Decoding stops at the first bad instruction, and the error names its pc.
    if (!d) {
      return raise(PyExc_ValueError, "decode failed at pc=" + zeva::to_decimal(static_cast<uint64_t>(pc)) + ": " +
                                         d.error().structured());
    }
    Ref entry = Ref::steal(Py_BuildValue("(iy#n)", static_cast<int>(code[pc]),
                                         reinterpret_cast<const char*>(code.data() + pc + 1),
                                         static_cast<Py_ssize_t>(d->length - 1), static_cast<Py_ssize_t>(pc)));
    if (!entry || PyList_Append(instructions.get(), entry.get()) < 0) return nullptr;
    // Each step advances by the decoded length, so the loop ends exactly at the end of the code or
    // at an error.
    pc += d->length;
  }
  Ref targets = Ref::steal(PyDict_New());
  if (!targets) return nullptr;
  // Keys are target indexes 0..n-1, and values are the stored target entries.
  for (size_t k = 0; k < program.targets.size(); ++k) {
    if (!set_new_item(targets.get(), Ref::steal(to_py(static_cast<uint64_t>(k))),
                      Ref::steal(to_py(static_cast<uint64_t>(program.targets[k])))))
      return nullptr;
  }
  Ref result = Ref::steal(PyDict_New());
  // PyDict_SetItemString does not steal references, so the local Refs still drop their own
  // references at scope exit.
  if (!result || PyDict_SetItemString(result.get(), "instructions", instructions.get()) < 0 ||
      PyDict_SetItemString(result.get(), "jump_targets", targets.get()) < 0)
    return nullptr;
  return result.release();
}

}  // namespace

PyObject* asm_parse_vuvid(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view source;
  if (!source_arg(args, kwargs, "parse_vuvid", source)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto program = assemble(source);
    if (!program) return raise_asm_error(program.error());
    return program_dict(*program);
  });
}

PyObject* asm_assemble_source(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view source;
  if (!source_arg(args, kwargs, "assemble_source", source)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto program = assemble(source);
    if (!program) return raise_asm_error(program.error());
    auto bytes = zeva::encode_container(*program);
    // The core encoder refused the program, which is reported as the module's internal error, not
    // as a ValueError.
    if (!bytes) return raise_internal("assembled code does not fit in a container");
    return bytes_to_py(*bytes);
  });
}

PyObject* asm_disassemble(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* arg[1];
  if (!parse_args(args, kwargs, "disassemble", {"bytecode"}, arg)) return nullptr;
  std::span<const uint8_t> bytes;
  if (!arg_bytes(arg[0], "bytecode", bytes)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto program = zeva::decode_container(bytes);
    // Uses the message form of the decode error, where instruction_count and parse_vuvid use the
    // structured form.
    if (!program) return raise_decode_error(PyExc_ValueError, program.error(), DecodeForm::Message);
    std::string listing;
    zeva::write_listing(*program, listing);
    PyObject* text = PyUnicode_DecodeUTF8(listing.data(), static_cast<Py_ssize_t>(listing.size()), "strict");
    if (text) return text;
    // The listing is ASCII; keep the documented error should that ever change.
    std::string reason;
    // Replaces the pending decode exception with a ValueError carrying its text. If that text
    // cannot be read, the error from reading it is left set instead.
    if (!take_error_text(reason)) return nullptr;
    return raise(PyExc_ValueError, "disassembly not UTF-8: " + reason);
  });
}

}  // namespace darud
