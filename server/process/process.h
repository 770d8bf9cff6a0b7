// Child processes: started with an argument list and no shell, in their own
// process group, inheriting no descriptor but standard error/output targets,
// standard input from the null device; waited on together with a Context and
// killed with their group when it ends, or when the service process itself ends.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/context.h"

namespace kovira::process {

enum class Capture { Combined, StdoutOnly, Discard };

struct LaunchOptions {
  std::string program;                // full path of the executable
  std::vector<std::string> args;      // arguments after the program's own name
  std::vector<std::string> extraEnv;  // "NAME=value" entries appended to the inherited environment, taking precedence
  Capture capture = Capture::Combined;
  // Called with everything gathered so far each time more output arrives; it
  // may take finished lines out of the text (a progress reader does).
  std::function<void(std::string& output)> onOutput = nullptr;
};

struct Outcome {
  enum class Status { Exited, StartFailed, Killed, Signalled };
  Status status = Status::StartFailed;
  int code = 0;        // exit status, signal number, or the start error's number
  std::string output;  // what the child wrote, in the order written
  std::string startError;  // platform text when the child could not be started

  bool ok() const { return status == Status::Exited && code == 0; }
  // "exit status 1", "signal: killed", or the start error's text.
  std::string describe() const;

  // A run whose context had ended before it started.
  static Outcome killedBeforeStart();
  // A program that could not be started: the error's number and the system's words for it.
  static Outcome notStarted(const std::string& program, int code, const std::string& reason);
};

// Runs the child to its end, or until `context` ends (then it is killed with
// its group and the outcome is Killed).
Outcome run(const Context& context, const LaunchOptions& options);

// Kills every running child with its group and starts no new one: the service
// is ending (also when it is ended from outside, by a termination signal).
void killRunningChildren();

// The file name of an executable called `name`: "name.exe" on Windows, `name` elsewhere.
std::string executableFileName(const std::string& name);

// Looks `name` up on PATH; returns the full path of the first regular executable
// file found in an absolute PATH folder, or empty text.
std::string findOnPath(const std::string& name);
// The error for a command findOnPath did not find, in the platform's wording:
// exec: "name": executable file not found in $PATH (%PATH% on Windows).
std::string notFoundOnPath(const std::string& command);

}  // namespace kovira::process
