// Wording of a child's outcome, shared by every platform's runner.
#include <string>

#include "process/process.h"

namespace kovira::process {
namespace {

// Names of the usual signals, in the lower-case wording that error texts use.
const char* signalName(int number) {
  switch (number) {
    case 1: return "hangup";
    case 2: return "interrupt";
    case 3: return "quit";
    case 4: return "illegal instruction";
    case 5: return "trace/breakpoint trap";
    case 6: return "aborted";
    case 7: return "bus error";
    case 8: return "floating point exception";
    case 9: return "killed";
    case 10: return "user defined signal 1";
    case 11: return "segmentation fault";
    case 12: return "user defined signal 2";
    case 13: return "broken pipe";
    case 14: return "alarm clock";
    case 15: return "terminated";
    // Null makes describe() fall back to the bare number, such as "signal 31".
    default: return nullptr;
  }
}

}  // namespace

// run() returns this when the context is already done. The code stays 0, yet ok() is false because
// the status is not Exited.
Outcome Outcome::killedBeforeStart() {
  Outcome outcome;
  outcome.status = Status::Killed;
  return outcome;
}

// The code is the system's error number, not an exit status; describe() returns the text built
// here unchanged.
Outcome Outcome::notStarted(const std::string& program, int code, const std::string& reason) {
  Outcome outcome;
  outcome.status = Status::StartFailed;
  outcome.code = code;
  outcome.startError = "cannot start " + program + ": " + reason;
  return outcome;
}

std::string Outcome::describe() const {
  switch (status) {
    case Status::Exited:
      return "exit status " + std::to_string(code);
    case Status::Killed:
      // The code is not consulted: a run ended by its context reads the same as a child that
      // signal 9 ended from elsewhere.
      return "signal: killed";
    case Status::Signalled: {
      const char* name = signalName(code);
      return name ? std::string("signal: ") + name : "signal " + std::to_string(code);
    }
    case Status::StartFailed:
      break;
  }
  // A default-made Outcome is StartFailed with no text, so it gets the general wording.
  return startError.empty() ? "cannot start the program" : startError;
}

}  // namespace kovira::process
