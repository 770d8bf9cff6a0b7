// The task a request names in its X-Kovira-Task header, and the context its
// work runs in. Renders (export and combine) run in a context of their own
// without the request's deadline, watched for progress instead; every other
// kind keeps the request's context and deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "http/http.h"
#include "main/request_body.h"
#include "main/server.h"
#include "tasks/tasks.h"

namespace kovira {

class TaskScope {
 public:
  TaskScope(Server& server, http::Request& request, tasks::Kind kind);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Reads the header and starts the task; false when it has already answered
  // (a malformed id, or an id a running task has).
  bool open(http::ResponseWriter& w);
  const Context& context() const { return own_ ? *own_ : *request_.context; }

  // Answers a failed operation: "Cancelled." after a cancel, the stall
  // sentence after a stall, else the operation's own error.
  void fail(http::ResponseWriter& w, const Error& e);
  // Marks the operation done. When a cancel came first, `undo` removes what
  // it made, "Cancelled." is answered, and the result is false.
  bool complete(http::ResponseWriter& w, const std::function<void()>& undo, std::string result = {});

 private:
  Server& server_;
  http::Request& request_;
  const tasks::Kind kind_;
  std::shared_ptr<tasks::Task> task_;
  std::optional<Context> own_;
  std::optional<tasks::Watchdog> watchdog_;
};

// Takes a finished import back out: its catalogue record and its media folder.
void dropImported(Server& server, const std::string& mediaId);
// Removes a finished file of the exports folder.
void dropExported(Server& server, const std::string& name);

// A route over a JSON object body, run as a task of `kind`: decodes the body
// as readJsonObject does, runs `operation` on the task's context and the
// object, and answers its value through `answer`. A cancel that came first
// `undo`es what it made; `resultText` gives the JSON text a client that asks
// for the task later is shown. Failures are answered as TaskScope::fail does.
template <class Operation, class Undo, class ResultText, class Answer>
void answerJsonTask(Server& s, http::Request& r, http::ResponseWriter& w, tasks::Kind kind, std::uint64_t limit,
                    Operation&& operation, Undo&& undo, ResultText&& resultText, Answer&& answer) {
  TaskScope task(s, r, kind);
  if (!task.open(w)) return;
  auto request = readJsonObject(r, limit);
  if (!request) return task.fail(w, request.error());
  auto made = operation(task.context(), *request);
  if (!made) return task.fail(w, made.error());
  if (!task.complete(w, [&] { undo(*made); }, resultText(*made))) return;
  answer(w, *made);
}

}  // namespace kovira
