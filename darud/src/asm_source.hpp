#pragma once
// darud.asm functions over `.vuvid` source and listings; registered in the
// asm function table of asm_functions.cpp.

#include "binding.hpp"

namespace darud {

PyObject* asm_parse_vuvid(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* asm_assemble_source(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* asm_disassemble(PyObject* module, PyObject* args, PyObject* kwargs);

extern const char PARSE_VUVID_DOC[];
extern const char ASSEMBLE_SOURCE_DOC[];
extern const char DISASSEMBLE_DOC[];

}  // namespace darud
