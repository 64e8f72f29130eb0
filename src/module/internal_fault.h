// Internal faults: broken invariants that are not the caller's doing (the
// runtime cannot start, a document cannot be written). Every Python entry
// point runs its body through `guard_entry`, which turns a stray C++
// exception into the module's internal-fault exception, a direct subclass of
// BaseException so that `except Exception` handlers do not swallow it.
// std::bad_alloc becomes MemoryError instead: running out of memory is not a
// fault of the engine.
//
//   static PyObject* describe(PyObject* self, PyObject*) {
//     return guard_entry([&] { return PyUnicode_FromString(...); });
//   }
//
// Call with the interpreter lock held. A body that released the lock must
// re-take it before an exception leaves it (GilRelease does so on unwind).
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace zarnic {

// Thrown by engine code for a broken invariant; its text is the message of
// the Python exception.
class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets the internal-fault exception (created once per process) with `message`.
void raise_internal_fault(const char* message);

template <class Body>
auto guard_entry(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown internal fault in the GraphQL engine");
  }
  if constexpr (std::is_same_v<decltype(body()), int>) {
    return -1;
  } else {
    return nullptr;
  }
}

}  // namespace zarnic
