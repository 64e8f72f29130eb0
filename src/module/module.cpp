// The `_graphql` extension module: multi-phase initialisation, whose exec
// step adds the SchemaEngine class, the graphql_stub function and __all__.
#include <Python.h>

#include "module/internal_fault.h"
#include "module/py_ref.h"
#include "module/schema_engine.h"

namespace zarnic {
namespace {

PyObject* graphql_stub(PyObject* /*module*/, PyObject* /*unused*/) {
  return guard_entry([]() -> PyObject* {
    return PyUnicode_FromString("zarnic-lite _graphql extension loaded");
  });
}

PyMethodDef graphql_stub_def = {
    .ml_name = "graphql_stub",
    .ml_meth = graphql_stub,
    .ml_flags = METH_NOARGS,
    .ml_doc = "graphql_stub()\n--\n\n",
};

// Appends `name` to the module's __all__ (creating the list when missing),
// then sets the attribute.
int add_public(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* found = nullptr;
  if (PyObject_GetOptionalAttrString(module, "__all__", &found) < 0) return -1;
  PyRef all = PyRef::steal(found);
  if (!all) {
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "module __all__ must be a list");
    return -1;
  }
  if (PyList_Append(all.get(), name) < 0) return -1;
  return PyObject_SetAttr(module, name, value);
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_graphql exec step needs a module object");
    return -1;
  }
  PyObject* engine_type = schema_engine_type();  // borrowed, lives for the process
  if (!engine_type) return -1;
  PyRef engine_name = PyRef::steal(PyUnicode_FromString("SchemaEngine"));
  if (!engine_name) return -1;
  if (add_public(module, engine_name.get(), engine_type) < 0) return -1;

  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  PyRef stub = PyRef::steal(PyCMethod_New(&graphql_stub_def, module, module_name.get(), nullptr));
  if (!stub) return -1;
  PyRef stub_name = PyRef::steal(PyObject_GetAttrString(stub.get(), "__name__"));
  if (!stub_name) return -1;
  if (!PyUnicode_Check(stub_name.get())) {
    PyErr_SetString(PyExc_TypeError, "graphql_stub.__name__ must be a str");
    return -1;
  }
  if (add_public(module, stub_name.get(), stub.get()) < 0) return -1;
  return 0;
}

// No Py_mod_multiple_interpreters slot: CPython's default admits the
// sub-interpreters that share the main interpreter lock and refuses those
// with their own, which is what the process-wide SchemaEngine class
// (schema_engine.cpp) can serve.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_graphql",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace zarnic

PyMODINIT_FUNC PyInit__graphql() { return PyModuleDef_Init(&zarnic::module_def); }
