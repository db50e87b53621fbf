// The spooler on Windows: the queues of this user, RAW documents, the job
// list, printer state and deleting a job, all through winspool's wide entry
// points. Windows' job and printer bits are the ones the job watch reads
// (platform/spooler.hpp), so they pass unchanged.
#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/windows/os_error.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/winspool.hpp"

namespace zm::platform {
namespace windows_impl {
namespace {

constexpr DWORD kPiece = 64 * 1024;
constexpr DWORD kMaxJobs = 65535;
// A list that grows between the size question and the answer is asked again,
// a few times at most.
constexpr int kSizeTries = 3;

// The spooler's own failures, which the general table has no words for.
struct SpoolPhrase {
  DWORD code;
  std::string_view text;
};
constexpr SpoolPhrase kSpoolPhrases[] = {
    {ERROR_INVALID_PRINTER_NAME, "в Windows нет очереди печати с таким именем"},
    {ERROR_PRINTER_NOT_FOUND, "в Windows нет такого принтера"},
    {ERROR_PRINTER_DELETED, "очередь печати удалена из Windows"},
    {ERROR_INVALID_DATATYPE, "очередь не принимает данные без обработки (RAW)"},
    {ERROR_PRINT_CANCELLED, "задание отменено"},
    {RPC_S_SERVER_UNAVAILABLE, "служба печати Windows (диспетчер печати) не запущена"},
};

Error spoolError(DWORD code) {
  if (code == ERROR_SUCCESS) return Error("служба печати Windows не назвала причину");
  for (const auto& p : kSpoolPhrases)
    if (p.code == code) return Error(fmt::format("{} [{}]", p.text, SystemCodeName(static_cast<int>(code))));
  return Error(SystemReason(winCode(code)));
}

Error failed(std::string_view call, DWORD code) { return Wrap(call, spoolError(code)); }

std::string text(const wchar_t* s) { return s ? Narrow(s) : std::string(); }

// The answer of a spooler call that fills a buffer of records and their texts.
struct Filled {
  bool ok = false;
  DWORD error = 0;   // when not ok
  DWORD needed = 0;  // the size the spooler asked for
  DWORD count = 0;   // records, for the calls that count them
  std::vector<BYTE> data;

  template <class T>
  const T* records() const {
    return reinterpret_cast<const T*>(data.data());
  }
};

// First with no buffer to learn the size, then with a buffer of that size.
// The last error is cleared before each call: a spooler that fails without
// setting one is told apart from every real failure.
template <class Call>
Filled fill(Call call) {
  Filled f;
  ::SetLastError(ERROR_SUCCESS);
  f.ok = call(nullptr, 0, &f.needed, &f.count);
  f.error = f.ok ? 0 : ::GetLastError();
  for (int i = 0; i < kSizeTries && !f.ok && f.error == ERROR_INSUFFICIENT_BUFFER && f.needed > f.data.size(); ++i) {
    f.data.assign(f.needed, 0);
    ::SetLastError(ERROR_SUCCESS);
    f.ok = call(f.data.data(), static_cast<DWORD>(f.data.size()), &f.needed, &f.count);
    f.error = f.ok ? 0 : ::GetLastError();
  }
  return f;
}

// One open queue; its handle is closed with it.
class WinQueue final : public SpoolQueue {
 public:
  WinQueue(const WinspoolCalls& calls, std::string name, HANDLE handle)
      : calls_(calls), name_(std::move(name)), handle_(handle) {}
  ~WinQueue() override { Close(); }

  Result<uint32_t> Submit(std::string_view data) override {
    DOC_INFO_1W doc{const_cast<wchar_t*>(kDocName), nullptr, const_cast<wchar_t*>(L"RAW")};
    ::SetLastError(ERROR_SUCCESS);
    const DWORD job = calls_.startDocPrinter(handle_, 1, reinterpret_cast<BYTE*>(&doc));
    if (job == 0) return Fail(Errorf("принтер «{}» не принял задание: {}", name_, spoolError(::GetLastError())));
    auto written = writePage(data);
    // A document cut short must not print: half a label is worse than none.
    if (!written) calls_.setJob(handle_, job, 0, nullptr, JOB_CONTROL_DELETE);
    ::SetLastError(ERROR_SUCCESS);
    const bool ended = calls_.endDocPrinter(handle_);
    const DWORD endError = ::GetLastError();
    if (!written) return Fail(written.error());
    if (!ended) return Fail(failed("EndDocPrinter", endError));
    mine_.insert(job);
    return job;
  }

  Result<std::vector<SpoolJob>> Jobs() override {
    Filled f = fill([&](BYTE* buf, DWORD size, DWORD* needed, DWORD* count) {
      return calls_.enumJobs(handle_, 0, kMaxJobs, 1, buf, size, needed, count);
    });
    if (f.ok && f.data.empty()) return std::vector<SpoolJob>{};
    // A spooler that keeps no job list (Wine's) fails without a reason: its
    // jobs are looked up one by one instead.
    if (!f.ok && f.error == ERROR_SUCCESS && f.data.empty()) return lookEach();
    if (!f.ok) return Fail(failed("EnumJobs", f.error));
    std::vector<SpoolJob> jobs;
    const auto* info = f.records<JOB_INFO_1W>();
    for (DWORD i = 0; i < f.count; ++i)
      if (!reused(info[i])) jobs.push_back({info[i].JobId, info[i].Status});
    return jobs;
  }

  Result<std::optional<SpoolJob>> Job(uint32_t id) override {
    auto job = lookup(id);
    if (job && *job) mine_.insert(id);
    return job;
  }

  Result<SpoolState> State() override {
    Filled f = fill([&](BYTE* buf, DWORD size, DWORD* needed, DWORD*) {
      return calls_.getPrinter(handle_, 2, buf, size, needed);
    });
    if (f.data.empty() && f.needed == 0) return Fail("GetPrinter: нет данных о принтере");
    if (!f.ok) return Fail(failed("GetPrinter", f.error));
    const auto* p = f.records<PRINTER_INFO_2W>();
    return SpoolState{p->Status, p->Attributes};
  }

  Result<void> Cancel(uint32_t id) override {
    ::SetLastError(ERROR_SUCCESS);
    if (!calls_.setJob(handle_, id, 0, nullptr, JOB_CONTROL_DELETE)) return Fail(failed("SetJob", ::GetLastError()));
    return Ok();
  }

  void Close() override {
    if (handle_) calls_.closePrinter(handle_);
    handle_ = nullptr;
  }

 private:
  // One page of RAW bytes in pieces of at most 64 KiB; a piece the spooler
  // took only in part goes on from where it stopped.
  Result<void> writePage(std::string_view data) {
    ::SetLastError(ERROR_SUCCESS);
    if (!calls_.startPagePrinter(handle_)) return Fail(failed("StartPagePrinter", ::GetLastError()));
    Result<void> r = Ok();
    for (size_t off = 0; off < data.size();) {
      const DWORD n = static_cast<DWORD>(std::min<size_t>(kPiece, data.size() - off));
      DWORD wrote = 0;
      ::SetLastError(ERROR_SUCCESS);
      if (!calls_.writePrinter(handle_, const_cast<char*>(data.data() + off), n, &wrote)) {
        r = Fail(failed("WritePrinter", ::GetLastError()));
        break;
      }
      if (wrote == 0) {
        r = Fail("спулер не принял данные");
        break;
      }
      off += std::min(wrote, n);
    }
    calls_.endPagePrinter(handle_);
    return r;
  }

  // A job id of the program's that now holds someone else's document: the
  // spooler gave the id anew. That job is not to be watched or deleted.
  bool reused(const JOB_INFO_1W& job) const {
    return mine_.contains(job.JobId) && (!job.pDocument || std::wstring_view(job.pDocument) != kDocName);
  }

  Result<std::optional<SpoolJob>> lookup(uint32_t id) {
    Filled f = fill([&](BYTE* buf, DWORD size, DWORD* needed, DWORD*) {
      return calls_.getJob(handle_, id, 1, buf, size, needed);
    });
    // An id the spooler no longer holds is refused as a bad parameter (Wine
    // gives no reason at all).
    if (!f.ok && (f.error == ERROR_INVALID_PARAMETER || f.error == ERROR_SUCCESS)) return std::optional<SpoolJob>{};
    if (!f.ok) return Fail(failed("GetJob", f.error));
    const auto* job = f.records<JOB_INFO_1W>();
    if (!job->pDocument || std::wstring_view(job->pDocument) != kDocName) return std::optional<SpoolJob>{};
    return std::optional<SpoolJob>{SpoolJob{id, job->Status}};
  }

  Result<std::vector<SpoolJob>> lookEach() {
    std::vector<SpoolJob> jobs;
    for (auto it = mine_.begin(); it != mine_.end();) {
      auto job = lookup(*it);
      if (!job) return Fail(job.error());
      if (!*job) {
        it = mine_.erase(it);
        continue;
      }
      jobs.push_back(**job);
      ++it;
    }
    return jobs;
  }

  WinspoolCalls calls_;
  std::string name_;
  HANDLE handle_;
  std::set<uint32_t> mine_;  // jobs submitted or looked up through this queue
};

class Winspool final : public Spooler {
 public:
  explicit Winspool(const WinspoolCalls& calls) : calls_(calls) {}

  // Local queues and connections to other computers' queues together.
  Result<std::vector<SpoolerQueue>> Queues() override {
    Filled f = fill([&](BYTE* buf, DWORD size, DWORD* needed, DWORD* count) {
      return calls_.enumPrinters(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, buf, size, needed, count);
    });
    // Nothing installed, or no spooler running to say so.
    if (f.data.empty() && (f.ok || f.needed == 0)) return std::vector<SpoolerQueue>{};
    if (!f.ok) return Fail(failed("EnumPrinters", f.error));
    std::vector<SpoolerQueue> out;
    const auto* p = f.records<PRINTER_INFO_2W>();
    for (DWORD i = 0; i < f.count; ++i)
      out.push_back({text(p[i].pPrinterName), text(p[i].pDriverName), text(p[i].pPortName)});
    return out;
  }

  Result<std::map<std::string, std::string>> PortDescriptions() override {
    Filled f = fill([&](BYTE* buf, DWORD size, DWORD* needed, DWORD* count) {
      return calls_.enumPorts(nullptr, 2, buf, size, needed, count);
    });
    std::map<std::string, std::string> out;
    if (f.data.empty() && (f.ok || f.needed == 0)) return out;
    if (!f.ok) return Fail(failed("EnumPorts", f.error));
    const auto* p = f.records<PORT_INFO_2W>();
    for (DWORD i = 0; i < f.count; ++i) out.emplace(text(p[i].pPortName), text(p[i].pDescription));
    return out;
  }

  Result<std::unique_ptr<SpoolQueue>> Open(const std::string& name) override {
    // A name cut at a zero would open another queue.
    if (name.find('\0') != std::string::npos) return Fail(spoolError(ERROR_INVALID_PRINTER_NAME));
    std::wstring wide = Widen(name);
    HANDLE handle = nullptr;
    ::SetLastError(ERROR_SUCCESS);
    if (!calls_.openPrinter(wide.data(), &handle, nullptr)) return Fail(spoolError(::GetLastError()));
    return std::unique_ptr<SpoolQueue>(std::make_unique<WinQueue>(calls_, name, handle));
  }

 private:
  WinspoolCalls calls_;
};

}  // namespace

std::shared_ptr<Spooler> NewWinspool(const WinspoolCalls& calls) { return std::make_shared<Winspool>(calls); }

}  // namespace windows_impl

std::shared_ptr<Spooler> SystemSpooler() { return windows_impl::NewWinspool({}); }

}  // namespace zm::platform
