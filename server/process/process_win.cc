// Child processes on Windows: CreateProcessW with a hidden window and
// CREATE_NO_WINDOW, only the redirected standard handles inherited, the child
// placed in a kill-on-close job object so that ending the run ends everything
// it started, and the wait done on the child and the request's context together.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cwchar>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/wide.h"
#include "process/process.h"

namespace kovira::process {
namespace {

constexpr DWORD kPollMillis = 20;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// The inherited environment with `extra` entries replacing those of the same
// name (names compare without regard to case), as one sorted block.
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  auto nameOf = [](const std::wstring& e) {
    // Entries such as "=C:=C:\\" keep their leading '='.
    std::size_t eq = e.find(L'=', 1);
    return upper(e.substr(0, eq));
  };
  for (const auto& x : extra) {
    std::wstring wide = widen(x);
    std::wstring name = nameOf(wide);
    std::erase_if(entries, [&](const std::wstring& e) { return nameOf(e) == name; });
    entries.push_back(wide);
  }
  std::sort(entries.begin(), entries.end(),
            [&](const std::wstring& a, const std::wstring& b) { return upper(a) < upper(b); });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

std::string windowsErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n ? narrow(buffer) : "error " + std::to_string(code);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
    text.pop_back();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string executableFileName(const std::string& name) { return name + ".exe"; }

namespace {

// A started child: its process, the kill-on-close job it runs in, and the
// read end of its output pipe (invalid when output is discarded).
struct Child {
  Handle process, job, readEnd;
};

// Starts the program suspended, puts it in its job and lets it run. 0, or the
// error that kept it from starting.
DWORD spawn(const LaunchOptions& options, Child& child) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nulIn(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr));
  Handle nulOut(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              OPEN_EXISTING, 0, nullptr));
  if (!nulIn.valid() || !nulOut.valid()) return ::GetLastError();

  Handle& readEnd = child.readEnd;
  Handle writeEnd;
  if (options.capture != Capture::Discard) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inheritable, 0)) return ::GetLastError();
    readEnd.reset(r);
    writeEnd.reset(w);
    // Only the child's end is inheritable.
    ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE childOut = options.capture == Capture::Discard ? nulOut.get() : writeEnd.get();
  HANDLE childErr = options.capture == Capture::Combined ? writeEnd.get() : nulOut.get();

  // Inherit exactly these handles and no other.
  std::vector<HANDLE> inherit{nulIn.get(), childOut};
  if (childErr != childOut) inherit.push_back(childErr);
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrStore(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return ::GetLastError();
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } attrGuard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr))
    return ::GetLastError();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nulIn.get();
  si.StartupInfo.hStdOutput = childOut;
  si.StartupInfo.hStdError = childErr;
  si.lpAttributeList = attrs;

  Handle& job = child.job;
  job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return ::GetLastError();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring program = widen(options.program);
  std::wstring commandLine;
  appendQuoted(commandLine, program);
  for (const auto& a : options.args) {
    commandLine += L' ';
    appendQuoted(commandLine, widen(a));
  }
  std::wstring env = environmentBlock(options.extraEnv);

  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  BOOL created = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, env.data(),
                                  nullptr, &si.StartupInfo, &pi);
  DWORD createError = created ? 0 : ::GetLastError();
  writeEnd.reset();
  nulIn.reset();
  nulOut.reset();
  if (!created) return createError;
  child.process.reset(pi.hProcess);
  Handle thread(pi.hThread);
  // In the job before it runs, so that whatever it starts is in the job too.
  ::AssignProcessToJobObject(job.get(), child.process.get());
  ::ResumeThread(thread.get());
  return 0;

}

// Collects the child's output until it has ended and its pipe is drained, or
// ends its job when the context ends first. The options' onOutput sees the
// output each time more has come.
void wait(const Context& context, const LaunchOptions& options, Child& child, Outcome& outcome) {
  // The pipe is read on its own thread: ReadFile on an anonymous pipe blocks.
  Handle& readEnd = child.readEnd;
  Handle& job = child.job;
  Handle& process = child.process;
  std::string collected;
  std::thread reader;
  if (readEnd.valid()) {
    reader = std::thread([&] {
      char buffer[65536];
      DWORD n = 0;
      while (::ReadFile(readEnd.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
        collected.append(buffer, n);
        if (options.onOutput) options.onOutput(collected);
      }
    });
  }

  bool killed = false;
  for (;;) {
    if (::WaitForSingleObject(process.get(), kPollMillis) == WAIT_OBJECT_0) break;
    if (context.done()) {
      ::TerminateJobObject(job.get(), 1);
      ::WaitForSingleObject(process.get(), INFINITE);
      killed = true;
      break;
    }
  }
  if (reader.joinable()) {
    // Something the child started may still hold the pipe: end the job's other members.
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0 && !killed) {
      for (int i = 0; i < 50; ++i) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
        if (!::QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &info, sizeof info,
                                         nullptr) ||
            info.ActiveProcesses == 0)
          break;
        if (context.done()) break;
        ::Sleep(kPollMillis);
      }
    }
    ::TerminateJobObject(job.get(), 1);
    ::CancelIoEx(readEnd.get(), nullptr);
    reader.join();
  }
  outcome.output = std::move(collected);
  if (killed) {
    outcome.status = Outcome::Status::Killed;
    outcome.code = 1;
    return;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  outcome.status = Outcome::Status::Exited;
  outcome.code = static_cast<int>(code);
}

}  // namespace

Outcome run(const Context& context, const LaunchOptions& options) {
  if (context.done()) return Outcome::killedBeforeStart();
  Child child;
  if (const DWORD code = spawn(options, child); code != 0)
    return Outcome::notStarted(options.program, static_cast<int>(code), windowsErrorText(code));
  Outcome outcome;
  wait(context, options, child, outcome);
  return outcome;
}

// Every child belongs to a kill-on-close job: it ends with the service's own
// process, whichever way that ends.
void killRunningChildren() {}

}  // namespace kovira::process
