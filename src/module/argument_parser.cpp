/*
 * Two entry points bring CPython's two calling conventions into one shape, a span of positional
 * values and a span of keyword pairs, and pass both to match_and_convert. That function assigns
 * values to parameter slots by position, then by name, checks for missing ones, and only then
 * converts, so a mistake in the shape of a call is reported before a value of the wrong type.
 * Failure is signalled by false with a Python exception pending.
 */
#include "module/argument_parser.h"

#include <string>
#include <utility>
#include <vector>

#include "module/py_ref.h"

namespace zarnic {
namespace {

using Keyword = std::pair<PyObject*, PyObject*>;  // name (str), value; both borrowed

std::string full_name(const char* method) {
  return std::string("SchemaEngine.") + method + "()";
}

void raise_too_many_positional(const char* method, std::span<const Parameter> params,
                               std::size_t given) {
  std::size_t required = 0;
  for (const Parameter& p : params) required += p.required ? 1 : 0;
  const char* verb = given == 1 ? "was" : "were";
  std::string name = full_name(method);
  // With optional parameters the message gives a range: one optional parameter and two values read
  // "takes from 0 to 1 positional arguments but 2 were given".
  if (required == params.size()) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                 name.c_str(), params.size(), given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given",
                 name.c_str(), required, params.size(), given, verb);
  }
}

// Joins the names as Python does: two give 'a' and 'b', three give 'a', 'b', and 'c'.
void raise_missing(const char* method, const std::vector<const char*>& missing) {
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2) {
        names += " and ";
      } else {
        names += i + 1 == missing.size() ? ", and " : ", ";
      }
    }
    names += '\'';
    names += missing[i];
    names += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s",
               full_name(method).c_str(), missing.size(),
               missing.size() == 1 ? "argument" : "arguments", names.c_str());
}

// Adds "while processing '<name>'" to the exception being raised.
void add_parameter_note(const char* name) {
  // Takes the exception out of the thread state, because the calls below must not run with one
  // pending. This function owns the reference until PyErr_SetRaisedException takes it back.
  PyObject* raised = PyErr_GetRaisedException();
  if (!raised) return;
  PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
  if (note) {
    PyRef result = PyRef::steal(PyObject_CallMethod(raised, "add_note", "O", note.get()));
    if (!result) {
      // Keep the original exception; a failure to annotate must not replace it.
      PyErr_Clear();
    }
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(raised);
}

bool convert_text(PyObject* value, std::string_view& out) {
  if (value == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
    return false;
  }
  if (!PyUnicode_Check(value)) {
    PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(value)));
    if (!type_name) return false;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'str'", type_name.get());
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  // A str holding lone surrogates has no UTF-8 form, so this fails with the encoding error already
  // set.
  if (!utf8) return false;
  out = std::string_view(utf8, static_cast<std::size_t>(size));
  return true;
}

bool convert_uint64(PyObject* value, std::uint64_t& out) {
  // PyLong_AsUnsignedLongLong accepts only int objects, so other types go through __index__ first.
  // Borrowing takes a new reference, so both branches leave one for PyRef to drop.
  PyRef index = PyLong_Check(value) ? PyRef::borrow(value) : PyRef::steal(PyNumber_Index(value));
  if (!index) return false;
  unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  // The error value is also the legal maximum 2**64-1, so only a pending exception tells them
  // apart. Negative or larger integers end here with OverflowError.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = n;
  return true;
}

bool convert(const Parameter& param, PyObject* value, ArgumentValue& out) {
  switch (param.kind) {
    case ParamKind::Text:
      out.present = true;
      return convert_text(value, out.text);
    case ParamKind::OptionalText:
      // None leaves present false, so callers see it exactly as an omitted argument.
      if (value == Py_None) return true;
      out.present = true;
      return convert_text(value, out.text);
    case ParamKind::UInt64:
      out.present = true;
      return convert_uint64(value, out.number);
  }
  return false;
}

// Needs params.size() <= kMaxParameters, since filled and out have that fixed size. The slots hold
// borrowed references, which the caller's arguments keep alive.
bool match_and_convert(const char* method, std::span<const Parameter> params,
                       std::span<PyObject* const> positional, std::span<const Keyword> keywords,
                       Arguments& out) {
  if (positional.size() > params.size()) {
    raise_too_many_positional(method, params, positional.size());
    return false;
  }
  std::array<PyObject*, kMaxParameters> filled{};
  for (std::size_t i = 0; i < positional.size(); ++i) filled[i] = positional[i];
  for (const auto& [name, value] : keywords) {
    std::size_t index = params.size();
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, params[i].name) == 0) {
        index = i;
        break;
      }
    }
    if (index == params.size()) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                   full_name(method).c_str(), name);
      return false;
    }
    // Catches a parameter given both ways: execute("q", query="x") fills slot 0 by position, then
    // finds it taken.
    if (filled[index]) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                   full_name(method).c_str(), params[index].name);
      return false;
    }
    filled[index] = value;
  }
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].required && !filled[i]) missing.push_back(params[i].name);
  }
  if (!missing.empty()) {
    raise_missing(method, missing);
    return false;
  }
  // Clears values left from an earlier use, so a skipped optional parameter reads as not present.
  out = Arguments{};
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!filled[i]) continue;
    if (!convert(params[i], filled[i], out[i])) {
      add_parameter_note(params[i].name);
      return false;
    }
  }
  return true;
}

}  // namespace

bool parse_fastcall(const char* method, std::span<const Parameter> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, Arguments& out) {
  // Masks off the flag bit that a vectorcall count may carry.
  std::size_t positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  std::size_t keyword_count = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  std::array<Keyword, 8> small{};
  std::vector<Keyword> large;
  std::span<Keyword> keywords;
  // Up to 8 pairs stay on the stack; a ninth moves them all to the heap. Unknown keywords need
  // room too, so that matching can name them in its error.
  if (keyword_count <= small.size()) {
    keywords = std::span<Keyword>(small.data(), keyword_count);
  } else {
    large.resize(keyword_count);
    keywords = large;
  }
  for (std::size_t i = 0; i < keyword_count; ++i) {
    // Keyword values follow the positional ones in args: for execute("q", variables_json="{}"),
    // positional is 1 and the value is args[1].
    keywords[i] = {PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(i)), args[positional + i]};
  }
  return match_and_convert(method, params, std::span<PyObject* const>(args, positional), keywords,
                           out);
}

bool parse_tuple_dict(const char* method, std::span<const Parameter> params, PyObject* args,
                      PyObject* kwargs, Arguments& out) {
  // The pairs stay valid without references of their own because kwargs holds the objects during
  // the call.
  std::vector<Keyword> keywords;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.emplace_back(key, value);
  }
  auto positional = std::span<PyObject* const>(&PyTuple_GET_ITEM(args, 0),
                                               static_cast<std::size_t>(PyTuple_GET_SIZE(args)));
  return match_and_convert(method, params, positional, keywords, out);
}

}  // namespace zarnic
