// The scope a tasked request's work runs in, and the undoing of what a
// cancelled task made.
#include "main/task_scope.h"

#include <string>

#include "files/files.h"
#include "main/server.h"

namespace kovira {
namespace {

constexpr std::string_view kTaskHeader = "X-Kovira-Task";

bool isRender(tasks::Kind kind) { return kind == tasks::Kind::Export || kind == tasks::Kind::Combine; }

}  // namespace

TaskScope::TaskScope(Server& server, http::Request& request, tasks::Kind kind)
    : server_(server), request_(request), kind_(kind) {}

bool TaskScope::open(http::ResponseWriter& w) {
  if (request_.headers.has(kTaskHeader)) {
    const std::string id(request_.headers.get(kTaskHeader));
    if (!tasks::validId(id)) {
      http::plainError(w, 400, tasks::kBadIdText);
      return false;
    }
    task_ = server_.tasks().start(id, kind_);
    if (!task_) {
      http::plainError(w, 409, "A task with this id is still running.");
      return false;
    }
  } else if (isRender(kind_)) {
    // Not listed anywhere: it only keeps the render's progress for the watchdog.
    task_ = std::make_shared<tasks::Task>(std::string(), kind_);
  } else {
    return true;
  }
  if (isRender(kind_)) {
    own_.emplace();
    // A named render outlives its client: a page reloaded meanwhile finds it
    // again by its id, to wait for the result or cancel it.
    if (task_->id().empty()) own_->watchPeerOf(*request_.context);
  }
  Context& ctx = own_ ? *own_ : *request_.context;
  ctx.attach(task_.get());
  task_->bind(&ctx);
  if (isRender(kind_)) watchdog_.emplace(*task_, server_.settings().stallLimit);
  return true;
}

TaskScope::~TaskScope() {
  if (!task_) return;
  watchdog_.reset();
  task_->bind(nullptr);
  task_->fail();  // a way out that neither completed nor answered a failure
  request_.context->attach(nullptr);
}

void TaskScope::fail(http::ResponseWriter& w, const Error& e) {
  if (!task_) return kovira::fail(w, e);
  const bool cancelled = task_->cancelRequested();
  const bool stalled = task_->stalled();
  task_->fail();
  if (cancelled) return http::plainError(w, 400, tasks::kCancelledText);
  if (stalled) return kovira::fail(w, Error{tasks::stallText(server_.settings().stallLimit)});
  kovira::fail(w, e);
}

bool TaskScope::complete(http::ResponseWriter& w, const std::function<void()>& undo, std::string result) {
  if (!task_ || task_->complete(tasks::Clock::now(), std::move(result))) return true;
  if (undo) undo();
  http::plainError(w, 400, tasks::kCancelledText);
  return false;
}

void dropImported(Server& server, const std::string& mediaId) {
  server.removeMedia(mediaId);
  files::removeAll(files::join(server.settings().data, mediaId));
}

void dropExported(Server& server, const std::string& name) {
  files::removeAll(files::join(files::join(server.settings().data, "exports"), name));
}

}  // namespace kovira
