#pragma once

// The library's notices (core/log.hpp) in Python's `logging`, under the logger "tessaradb":
// Info as INFO, Warning as WARNING. Nothing goes to standard error.
//
// Notices come from any thread, often one that holds the library's locks and not the
// interpreter lock, and the library must never wait for Python while it holds a lock. So the
// sink only queues them (a short critical section of its own) and asks the interpreter, through
// Py_AddPendingCall, to emit them soon on its main thread; the extension also emits what is
// queued itself right after calls that log at open and close, so those notices are out before
// the call returns. Once the interpreter starts to shut down (an atexit hook), notices are
// dropped: no pending call may be scheduled on an interpreter that is going away.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace tessaradb::python {

// Installs the library's sink and registers the shutdown hook with `atexit`. Idempotent. With
// the interpreter lock held; false with an exception set on failure.
bool install_log_bridge();

// Emits every queued notice. With the interpreter lock held; never raises (a notice that
// logging refuses is dropped).
void emit_queued_notices();

// Logs `text` at WARNING on the "tessaradb" logger at once. With the interpreter lock held;
// returns false with the exception set when logging raised (a handler configured to raise).
bool log_warning(const std::string& text);

}  // namespace tessaradb::python
