#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef darud_def = {PyModuleDef_HEAD_INIT, "darud", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_darud(void) { return PyModuleDef_Init(&darud_def); }
