// The SchemaEngine class: created once per process from a type spec and
// shared by every module object of the process, those of sub-interpreters
// that share the main interpreter lock included (schema_engine.cpp says
// why, and what it costs).
//
//   PyObject* type = schema_engine_type();   // borrowed; nullptr with an exception set
//
// Interpreter lock held.
#pragma once

#include <Python.h>

namespace zarnic {

[[nodiscard]] PyObject* schema_engine_type();

}  // namespace zarnic
