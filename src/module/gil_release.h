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
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace zarnic
