// The SchemaEngine class: created once per process from a type spec and
// shared by every module object of the process.
//
//   PyObject* type = schema_engine_type();   // borrowed; nullptr with an exception set
//
// Interpreter lock held.
#pragma once

#include <Python.h>

namespace zarnic {

[[nodiscard]] PyObject* schema_engine_type();

}  // namespace zarnic
