#include "module/schema_engine.h"

#include <new>
#include <string>
#include <system_error>

#include "async/task.h"
#include "bridge/bridge_messages.h"
#include "bridge/bridge_request.h"
#include "bridge/tool_error.h"
#include "common/kept_memory.h"
#include "common/result.h"
#include "execution/query_executor.h"
#include "module/argument_parser.h"
#include "module/engine_record.h"
#include "module/gil_release.h"
#include "module/internal_fault.h"
#include "module/py_ref.h"
#include "module/signal_check.h"

namespace zarnic {
namespace {

constexpr std::string_view kDescribe = "zarnic-lite GraphQL schema engine stub ({} tool fields)";
constexpr std::string_view kRuntimeMustStart = "SchemaEngine GraphQL runtime must start: {}";
constexpr std::uint64_t kDefaultReceiveTimeoutMs = 100;

struct SchemaEngineObject {
  PyObject_HEAD
  EngineRecord record;
};

EngineRecord& record_of(PyObject* self) {
  return reinterpret_cast<SchemaEngineObject*>(self)->record;
}

// One class for the whole process, made by the first exec step and never
// released: process-wide state, as in the isolating-extensions howto's
// "opt-out", except that a second module object shares the type instead of
// being refused. What that buys: every module object (another import through
// importlib, a sub-interpreter that shares the main interpreter lock) hands
// out the same class, so an engine made through one is an instance of the
// class any other shows; the module needs no state (m_size 0); and no method
// has to find its module's state on each call.
//
// What it costs: the type and the objects it holds belong to the interpreter
// that made it, so the module must stay out of interpreters that keep their
// objects apart. It declares no Py_mod_multiple_interpreters slot, and
// CPython's default for that admits sub-interpreters that share the main
// interpreter lock and refuses, with ImportError, one that has a lock of its
// own. A change to the class in one interpreter shows in all of them, and a
// process that finalises Python and starts it again is not supported (this
// pointer would outlive the runtime that made the type).
PyObject* engine_type = nullptr;
// Two first exec steps may run at once where nothing else orders them (a
// free-threaded build, for which the module declares Py_MOD_GIL_NOT_USED).
PyMutex engine_type_lock = {};

// Builds the record and wraps it in a new object of `type`.
PyObject* new_engine(PyTypeObject* type, std::optional<std::string_view> catalogue_json) {
  Result<EngineRecord> record;
  try {
    record = build_engine(catalogue_json);
  } catch (const std::system_error& e) {
    throw InternalFault(fill(kRuntimeMustStart, e.what()));
  }
  if (!record) {
    PyErr_SetString(PyExc_ValueError, record.error().c_str());
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&record_of(self)) EngineRecord(std::move(*record));
  return self;
}

constexpr Parameter kCatalogueParam[] = {{"catalogue_json", ParamKind::OptionalText, false}};
constexpr Parameter kRequiredCatalogueParam[] = {{"catalogue_json", ParamKind::Text, true}};
constexpr Parameter kReceiveParams[] = {{"timeout_ms", ParamKind::UInt64, false}};
constexpr Parameter kRespondParams[] = {{"request_id", ParamKind::Text, true},
                                        {"result_json", ParamKind::Text, true}};
constexpr Parameter kFailParams[] = {{"request_id", ParamKind::Text, true},
                                     {"message", ParamKind::Text, true}};
constexpr Parameter kExecuteParams[] = {{"query", ParamKind::Text, true},
                                        {"variables_json", ParamKind::OptionalText, false}};

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    Arguments a;
    if (!parse_tuple_dict("__new__", kCatalogueParam, args, kwargs, a)) return nullptr;
    return new_engine(type, a[0].present ? std::optional(a[0].text) : std::nullopt);
  });
}

void engine_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  record_of(self).~EngineRecord();
  type->tp_free(self);
  Py_DECREF(type);
}

// build and from_tool_metadata: the class argument is not consulted, the
// result is always a plain SchemaEngine.
PyObject* build_common(const char* method, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    Arguments a;
    if (!parse_fastcall(method, kRequiredCatalogueParam, args, nargs, kwnames, a)) return nullptr;
    return new_engine(reinterpret_cast<PyTypeObject*>(engine_type), a[0].text);
  });
}

PyObject* engine_build(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return build_common("build", args, nargs, kwnames);
}

PyObject* engine_from_tool_metadata(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return build_common("from_tool_metadata", args, nargs, kwnames);
}

PyObject* engine_describe(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* {
    std::string text = fill(kDescribe, record_of(self).tools.size());
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyObject* engine_tool_count(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* {
    return PyLong_FromSize_t(record_of(self).tools.size());
  });
}

PyObject* engine_attach(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* {
    record_of(self).bridge->set_attached(true);
    Py_RETURN_NONE;
  });
}

PyObject* engine_detach(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* {
    record_of(self).bridge->detach(tool_error_json(kBridgeDetached));
    Py_RETURN_NONE;
  });
}

// A request's text as a str, written through a buffer that the thread keeps:
// a host takes one request per call, and most are small.
PyObject* request_str(const BridgeRequest& request) {
  thread_local std::string text;
  text.clear();
  write_bridge_request(request, text);
  PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (text.capacity() > kKeptRequestBytes) std::string().swap(text);
  return str;
}

PyObject* engine_receive(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    Arguments a;
    if (!parse_fastcall("receive_tool_call", kReceiveParams, args, nargs, kwnames, a)) {
      return nullptr;
    }
    std::uint64_t timeout_ms = a[0].present ? a[0].number : kDefaultReceiveTimeoutMs;
    // A request that is already queued is taken without letting go of the
    // interpreter lock: there is nothing to wait for, and a busy host then
    // does not hand the lock to another thread and queue to get it back on
    // every call. Only a receive that has to wait releases it.
    if (std::optional<BridgeRequest> request = record_of(self).bridge->receive_ready_request()) {
      return request_str(*request);
    }
    // The record stays while this thread waits unlocked: whoever calls a
    // method holds a reference to its object for the whole call, as execute
    // relies on too.
    CallBridge& bridge = *record_of(self).bridge;
    std::optional<BridgeRequest> waited;
    bool interrupted;
    {
      GilRelease unlocked;
      SignalCheck signals(unlocked);
      waited = bridge.receive_request(timeout_ms, signals.for_this_thread());
      interrupted = signals.raised();
    }
    if (waited) return request_str(*waited);
    if (interrupted) return nullptr;  // a signal handler raised
    Py_RETURN_NONE;
  });
}

PyObject* engine_respond(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    Arguments a;
    if (!parse_fastcall("respond_tool_call", kRespondParams, args, nargs, kwnames, a)) {
      return nullptr;
    }
    bool delivered = record_of(self).bridge->deliver_response(a[0].text, std::string(a[1].text));
    return PyBool_FromLong(delivered);
  });
}

PyObject* engine_fail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    Arguments a;
    if (!parse_fastcall("fail_tool_call", kFailParams, args, nargs, kwnames, a)) return nullptr;
    bool delivered = record_of(self).bridge->deliver_response(a[0].text, tool_error_json(a[1].text));
    return PyBool_FromLong(delivered);
  });
}

PyObject* engine_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    Arguments a;
    if (!parse_fastcall("execute", kExecuteParams, args, nargs, kwnames, a)) return nullptr;
    // Copies: no Python object is touched while the lock is released.
    std::string query(a[0].text);
    std::optional<std::string> variables;
    if (a[1].present) variables.emplace(a[1].text);
    const EngineRecord& record = record_of(self);
    // Each thread writes its documents into one buffer that it keeps
    // (common/kept_memory.h says why and how much).
    thread_local std::string document;
    bool finished;
    {
      GilRelease unlocked;
      SignalCheck signals(unlocked);
      finished = run_query(record.tools, *record.bridge, query,
                           variables ? std::optional<std::string_view>(*variables) : std::nullopt,
                           document, signals.for_this_thread());
    }
    // Abandoned: a signal handler raised, and its exception is the result.
    if (!finished) return nullptr;
    PyObject* text =
        PyUnicode_FromStringAndSize(document.data(), static_cast<Py_ssize_t>(document.size()));
    if (document.capacity() > kKeptDocumentBytes) std::string().swap(document);
    return text;
  });
}

#define ZARNIC_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef engine_methods[] = {
    {"build", ZARNIC_FASTCALL(engine_build), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "build($cls, catalogue_json)\n--\n\n"},
    {"from_tool_metadata", ZARNIC_FASTCALL(engine_from_tool_metadata),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, "from_tool_metadata($cls, catalogue_json)\n--\n\n"},
    {"describe", engine_describe, METH_NOARGS, "describe($self)\n--\n\n"},
    {"tool_count", engine_tool_count, METH_NOARGS, "tool_count($self)\n--\n\n"},
    {"attach_call_bridge", engine_attach, METH_NOARGS, "attach_call_bridge($self)\n--\n\n"},
    {"detach_call_bridge", engine_detach, METH_NOARGS, "detach_call_bridge($self)\n--\n\n"},
    {"receive_tool_call", ZARNIC_FASTCALL(engine_receive), METH_FASTCALL | METH_KEYWORDS,
     "receive_tool_call($self, timeout_ms=...)\n--\n\n"},
    {"respond_tool_call", ZARNIC_FASTCALL(engine_respond), METH_FASTCALL | METH_KEYWORDS,
     "respond_tool_call($self, request_id, result_json)\n--\n\n"},
    {"fail_tool_call", ZARNIC_FASTCALL(engine_fail), METH_FASTCALL | METH_KEYWORDS,
     "fail_tool_call($self, request_id, message)\n--\n\n"},
    {"execute", ZARNIC_FASTCALL(engine_execute), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, query, variables_json=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kClassDoc =
    "SchemaEngine(catalogue_json=None)\n--\n\n"
    "Minimal GraphQL schema engine exposed to Python.\n"
    "\n"
    "The engine owns GraphQL execution and the channel bridge of decision record ADR-0011.\n"
    "Tool resolvers enqueue requests on the runtime's multi-producer, single-consumer channel\n"
    "and await a per-call one-shot response; the engine never calls Python while holding the interpreter lock.";

PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {0, nullptr},
};

// "builtins.": no one module object owns the class (they all share it), so it
// takes the module of the interpreter's own classes. PyType_FromSpec sets
// `__module__` from the part of the name before the last dot; without a dot
// a heap type has no `__module__` at all. Pickle cannot find the class under
// that name, which suits an object that owns threads and a bridge.
//
// Mutable (no Py_TPFLAGS_IMMUTABLETYPE), as a class written in Python is:
// a host may set attributes on the class (a helper, a method patched in a
// test). The
// class being shared, such a change shows in every module object and every
// sub-interpreter at once; instances still take no attributes (no __dict__).
PyType_Spec engine_spec = {
    .name = "builtins.SchemaEngine",
    .basicsize = sizeof(SchemaEngineObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = engine_slots,
};

}  // namespace

PyObject* schema_engine_type() {
  PyMutex_Lock(&engine_type_lock);
  if (!engine_type) engine_type = PyType_FromSpec(&engine_spec);
  PyObject* type = engine_type;
  PyMutex_Unlock(&engine_type_lock);
  return type;
}

}  // namespace zarnic
