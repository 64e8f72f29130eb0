// Argument conversion shared by every SchemaEngine method that takes
// parameters: match positional and keyword arguments to a declared parameter
// list, with the messages of ordinary Python functions, then convert each
// value, adding the note "while processing '<name>'" to a failed conversion.
//
//   static constexpr Parameter kParams[] = {{"query", ParamKind::Text, true},
//                                           {"variables_json", ParamKind::OptionalText, false}};
//   Arguments args;
//   if (!parse_fastcall("execute", kParams, argv, nargs, kwnames, args)) return nullptr;
//   std::string_view query = args[0].text;
//
// Texts borrow the UTF-8 buffers of the argument objects: use them before the
// call returns, and copy them before releasing the interpreter lock.
// Interpreter lock held.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarnic {

enum class ParamKind : std::uint8_t {
  Text,          // str (or subclass), never None
  OptionalText,  // str or None
  UInt64,        // int or any object with __index__, 0..2**64-1
};

struct Parameter {
  const char* name;
  ParamKind kind;
  bool required;
};

struct ArgumentValue {
  bool present = false;  // given by the caller (and, for OptionalText, not None)
  std::string_view text;
  std::uint64_t number = 0;
};

inline constexpr std::size_t kMaxParameters = 4;
using Arguments = std::array<ArgumentValue, kMaxParameters>;

// `method` is the method name as in "SchemaEngine.<method>()".
[[nodiscard]] bool parse_fastcall(const char* method, std::span<const Parameter> params,
                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                  Arguments& out);

// The same for a tuple and a dict (the constructor's calling convention).
[[nodiscard]] bool parse_tuple_dict(const char* method, std::span<const Parameter> params,
                                    PyObject* args, PyObject* kwargs, Arguments& out);

}  // namespace zarnic
