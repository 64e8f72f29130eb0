#include "module/internal_fault.h"

namespace zarnic {
namespace {

constexpr const char* kFaultName = "_graphql.InternalFault";
constexpr const char* kFaultDoc =
    "A broken invariant inside the GraphQL engine (for example a runtime that could not "
    "start). Derived from BaseException so that handlers of Exception do not catch it.";

PyObject* fault_class = nullptr;  // created once, lives for the process
// PyMutex detaches from the interpreter while it waits, so a holder that
// runs Python code cannot deadlock with a waiter that holds the lock.
PyMutex fault_class_lock = {};

PyObject* internal_fault_class() {
  PyMutex_Lock(&fault_class_lock);
  if (!fault_class) {
    fault_class = PyErr_NewExceptionWithDoc(kFaultName, kFaultDoc, PyExc_BaseException, nullptr);
  }
  PyObject* cls = fault_class;
  PyMutex_Unlock(&fault_class_lock);
  return cls;
}

}  // namespace

void raise_internal_fault(const char* message) {
  if (PyObject* cls = internal_fault_class()) PyErr_SetString(cls, message);
}

}  // namespace zarnic
