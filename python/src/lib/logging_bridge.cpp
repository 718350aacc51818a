#include "lib/logging_bridge.hpp"

#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include "facade/tessaradb.hpp"
#include "lib/py_ref.hpp"

namespace tessaradb::python {
namespace {

// logging's level numbers.
constexpr int kInfo = 20;
constexpr int kWarning = 30;

struct Queue {
  // Guards everything below.
  std::mutex mutex;
  std::deque<std::pair<int, std::string>> notices;
  bool drain_scheduled = false;
  bool accepting = false;  // from install until the interpreter starts to shut down
};

Queue& queue() {
  static auto* q = new Queue();  // never destroyed: library threads may log at exit
  return *q;
}

int drain_pending(void*) {
  emit_queued_notices();
  return 0;
}

void sink(LogLevel level, std::string_view text) {
  Queue& q = queue();
  bool schedule = false;
  {
    std::scoped_lock lock(q.mutex);
    if (!q.accepting) return;
    q.notices.emplace_back(level == LogLevel::Warning ? kWarning : kInfo, std::string(text));
    schedule = !q.drain_scheduled;
    q.drain_scheduled = true;
  }
  // Needs no thread state and no interpreter lock. A full pending-call queue (it holds 32) only
  // delays the notice to the next drain.
  if (schedule && Py_AddPendingCall(&drain_pending, nullptr) != 0) {
    std::scoped_lock lock(q.mutex);
    q.drain_scheduled = false;
  }
}

// Emits what is queued, then stops taking notices: the atexit hook.
PyObject* shut_down(PyObject*, PyObject*) {
  emit_queued_notices();
  Queue& q = queue();
  {
    std::scoped_lock lock(q.mutex);
    q.accepting = false;
    q.notices.clear();
  }
  set_log_sink(nullptr);
  Py_RETURN_NONE;
}

PyMethodDef shut_down_method = {"_tessaradb_stop_logging", shut_down, METH_NOARGS, nullptr};

bool log_now(int level, const std::string& text) {
  PyRef logging{PyImport_ImportModule("logging")};
  if (!logging) return false;
  PyRef logger{PyObject_CallMethod(logging.get(), "getLogger", "s", "tessaradb")};
  if (!logger) return false;
  PyRef message{PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                     "backslashreplace")};
  if (!message) return false;
  // "%s" keeps a notice holding a "%" from being taken for a format.
  PyRef logged{PyObject_CallMethod(logger.get(), "log", "isO", level, "%s", message.get())};
  return static_cast<bool>(logged);
}

}  // namespace

bool install_log_bridge() {
  Queue& q = queue();
  {
    std::scoped_lock lock(q.mutex);
    if (q.accepting) return true;
    q.accepting = true;
  }
  set_log_sink(&sink);
  PyRef atexit{PyImport_ImportModule("atexit")};
  if (!atexit) return false;
  PyRef hook{PyCFunction_New(&shut_down_method, nullptr)};
  if (!hook) return false;
  PyRef registered{PyObject_CallMethod(atexit.get(), "register", "O", hook.get())};
  return static_cast<bool>(registered);
}

void emit_queued_notices() {
  Queue& q = queue();
  std::deque<std::pair<int, std::string>> notices;
  {
    std::scoped_lock lock(q.mutex);
    notices.swap(q.notices);
    q.drain_scheduled = false;
  }
  if (notices.empty()) return;
  // Notices are emitted between other Python code: an exception that code has set must survive.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  for (const auto& [level, text] : notices) {
    if (!log_now(level, text)) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

bool log_warning(const std::string& text) { return log_now(kWarning, text); }

}  // namespace tessaradb::python
