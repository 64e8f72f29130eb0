// GilRelease: releases the interpreter lock for the lifetime of the guard and
// takes it back on the way out, also when an exception leaves the scope.
//
//   std::string document;
//   {
//     GilRelease unlocked;           // no PyObject may be touched in here
//     document = run_without_python();
//   }
//
// Construct on a thread that holds the interpreter lock.
#pragma once

#include <Python.h>

namespace zarnic {

class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }

  // Runs `work` with the lock taken back for that long. The thread's
  // pending exception, if `work` raises one, stays with the thread.
  template <class Work>
  auto holding(Work work) {
    PyEval_RestoreThread(state_);
    struct Release {
      PyThreadState*& state;
      ~Release() { state = PyEval_SaveThread(); }
    } release{state_};
    return work();
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace zarnic
