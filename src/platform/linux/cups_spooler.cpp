// The spooler on Linux: CUPS through libcups, on the server that libcups is
// configured for (CUPS_SERVER, client.conf, or the local scheduler).
#include <cups/cups.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "platform/linux/cups_status.hpp"
#include "platform/linux/os_error.hpp"
#include "platform/spooler.hpp"

namespace zm::platform {
namespace {

using namespace linux_impl;

constexpr int kConnectMs = 10000;
// libcups takes the connect limit in milliseconds but the I/O timeout in seconds, hence the two
// units.
constexpr double kIOSeconds = 10;
constexpr size_t kPiece = 64 * 1024;

// unique_ptr does not call its deleter for null, so a failed connect needs no special case.
struct HTTPClose {
  void operator()(http_t* h) const { httpClose(h); }
};
using HTTP = std::unique_ptr<http_t, HTTPClose>;
struct IPPDelete {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using IPP = std::unique_ptr<ipp_t, IPPDelete>;

// A background program must never be asked for a password on a terminal.
void quietAuth() {
  // libcups keeps the password callback per thread, so the flag is per thread too. The callback's
  // null ends the authentication, and the request fails instead of waiting for input.
  thread_local bool done = false;
  if (done) return;
  cupsSetPasswordCB2([](const char*, http_t*, const char*, const char*, void*) -> const char* { return nullptr; },
                     nullptr);
  done = true;
}

// libcups keeps the last status and its text per thread: call this on the thread that made the
// request, before its next one. When the text is missing or empty, the name of the status stands
// in.
Error lastError() {
  const char* text = cupsLastErrorString();
  return Error(text && *text ? text : ippErrorString(cupsLastError()));
}

// IPP numbers its successful statuses from 0 up to this one; what lies above is a failure.
// NOT_FOUND lies above too, so code that gives it a meaning of its own has to test for it first.
bool failed() { return cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE; }

std::vector<std::string> keywords(ipp_attribute_t* a) {
  std::vector<std::string> out;
  for (int i = 0; i < ippGetCount(a); ++i)
    if (const char* s = ippGetString(a, i, nullptr)) out.emplace_back(s);
  return out;
}

// Calls fn(attribute) for each attribute of each group of the given tag,
// and done() after each group.
template <class Attr, class Done>
void eachGroup(ipp_t* response, ipp_tag_t tag, Attr attr, Done done) {
  ipp_attribute_t* a = ippFirstAttribute(response);
  while (a) {
    while (a && ippGetGroupTag(a) != tag) a = ippNextAttribute(response);
    if (!a) break;
    // libcups puts a nameless separator between neighbouring groups of the same tag. Stopping at
    // it keeps two jobs or two printers from merging into one, and means attr can rely on a name
    // that is not null.
    for (; a && ippGetGroupTag(a) == tag && ippGetName(a); a = ippNextAttribute(response)) attr(a);
    done();
  }
}

void addJobAttributes(ipp_t* req) {
  static const char* const names[] = {"job-id", "job-state", "job-state-reasons", "job-media-sheets-completed",
                                      "job-impressions-completed"};
  // The attributes have to be asked for by name: a scheduler may otherwise answer Get-Jobs with
  // little more than the ids, and JobStatusBits would have no state to work from. Keep the list in
  // step with readJobAttribute.
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(names), nullptr, names);
}

// Fills in one field per call, so an attribute missing from the answer leaves the field as it was.
// The caller must therefore start each job with a fresh CupsJob.
void readJobAttribute(ipp_attribute_t* a, CupsJob& job) {
  std::string_view name = ippGetName(a);
  if (name == "job-id") job.id = ippGetInteger(a, 0);
  else if (name == "job-state") job.state = ippGetInteger(a, 0);
  else if (name == "job-state-reasons") job.reasons = keywords(a);
  else if (name == "job-media-sheets-completed") job.sheets = ippGetInteger(a, 0);
  else if (name == "job-impressions-completed") job.impressions = ippGetInteger(a, 0);
}

// Why nothing can connect to the scheduler, in the system's words: libcups
// leaves no reliable errno behind, so one plain connection attempt tells.
int connectError(const std::string& host, int port) {
  http_addrlist_t* list = httpAddrGetList(host.c_str(), AF_UNSPEC, std::to_string(port).c_str());
  // No list means that the host name did not resolve; that is reported as an unreachable host.
  if (!list) return EHOSTUNREACH;
  int err = ECONNREFUSED;
  for (http_addrlist_t* a = list; a; a = a->next) {
    int fd = ::socket(httpAddrFamily(&a->addr), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // err keeps the outcome of the latest address tried. The first address that connects ends the
    // loop with 0; if none does, the caller sees the error of the last one.
    err = ::connect(fd, &a->addr.addr, static_cast<socklen_t>(httpAddrLength(&a->addr))) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      socklen_t len = sizeof err;
      // poll returns 1 when the attempt has ended, whether it worked or not, so SO_ERROR has to be
      // read to tell the two apart.
      if (::poll(&p, 1, kConnectMs) != 1) err = ETIMEDOUT;
      else ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    ::close(fd);
    if (err == 0) break;
  }
  httpAddrFreeList(list);
  return err;
}

struct Server {
  std::string host;
  int port = 0;
  http_encryption_t encryption = HTTP_ENCRYPTION_IF_REQUESTED;

  Result<HTTP> Connect() const {
    quietAuth();
    HTTP http(httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, encryption, 1, kConnectMs, nullptr));
    if (!http) {
      // 0 here means that the plain connection worked although httpConnect2 failed, so there is no
      // system error to put into words and a general text is used.
      int err = connectError(host, port);
      std::string why = err ? reason(err) : "соединение не установлено";
      return Fail(fmt::format("система печати CUPS не отвечает: {}: {}", address(), why));
    }
    // Without a callback a wait that exceeds the timeout ends the request, so a scheduler that
    // stops answering cannot hold the calling thread for good.
    httpSetTimeout(http.get(), kIOSeconds, nullptr, nullptr);
    return http;
  }
  // A host starting with "/" is the path of a local socket, where a port would mean nothing.
  std::string address() const { return host.starts_with("/") ? host : fmt::format("{}:{}", host, port); }
};

// One queue over its own connection to the scheduler.
class CupsQueue : public SpoolQueue {
 public:
  // The name is percent-encoded once, by httpAssembleURIf, and the resource path is cut from the
  // result so that both agree: queue "Label 1" gives resource_ "/printers/Label%201". The 10 is
  // the length of "/printers/". The URI says localhost whatever the server is; the connection
  // decides who gets the request.
  CupsQueue(std::string name, HTTP http) : name_(std::move(name)), http_(std::move(http)) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     name_.c_str());
    uri_ = uri;
    resource_ = "/printers/" + std::string(uri_.substr(uri_.find("/printers/") + 10));
  }
  ~CupsQueue() override { Close(); }

  // Checks that the queue exists, as opening a queue by name does.
  Result<void> Check() {
    IPP req = request(IPP_OP_GET_PRINTER_ATTRIBUTES);
    // Only the status of the answer matters here, so the smallest attribute is requested.
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
    IPP resp(cupsDoRequest(http_.get(), req.release(), "/"));
    if (failed()) return Fail(lastError());
    return Ok();
  }

  Result<uint32_t> Submit(std::string_view data) override {
    IPP req = request(IPP_OP_PRINT_JOB);
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Zenvir label");
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/vnd.cups-raw");
    // One Print-Job request: the scheduler makes a job only when the whole
    // document arrived, so a broken transfer leaves nothing to print.
    const size_t length = ippLength(req.get()) + data.size();
    // cupsSendRequest leaves the request to its caller, hence get(); cupsDoRequest frees it, hence
    // release() in the other methods.
    if (cupsSendRequest(http_.get(), req.get(), resource_.c_str(), length) != HTTP_STATUS_CONTINUE)
      return Fail(refused(lastError()));
    // 150000 bytes go out as 65536, 65536 and 18928. A status other than CONTINUE means that the
    // scheduler stopped taking data, so the rest is not sent.
    for (size_t off = 0; off < data.size(); off += kPiece) {
      size_t n = std::min(kPiece, data.size() - off);
      if (cupsWriteRequestData(http_.get(), data.data() + off, n) != HTTP_STATUS_CONTINUE)
        return Fail(Wrap("cupsWriteRequestData", lastError()));
    }
    IPP resp(cupsGetResponse(http_.get(), resource_.c_str()));
    if (!resp || failed()) return Fail(refused(lastError()));
    ipp_attribute_t* id = ippFindAttribute(resp.get(), "job-id", IPP_TAG_INTEGER);
    if (!id) return Fail(refused(Error("no job-id in the answer")));
    uint32_t job = static_cast<uint32_t>(ippGetInteger(id, 0));
    // From here on addFinished follows the job after it leaves the list of unfinished ones.
    submitted_.insert(job);
    return job;
  }

  Result<std::vector<SpoolJob>> Jobs() override {
    IPP req = request(IPP_OP_GET_JOBS);
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    addJobAttributes(req.get());
    IPP resp(cupsDoRequest(http_.get(), req.release(), "/"));
    if (failed()) return Fail(Wrap("Get-Jobs", lastError()));
    std::vector<SpoolJob> jobs;
    CupsJob job;
    eachGroup(resp.get(), IPP_TAG_JOB, [&](ipp_attribute_t* a) { readJobAttribute(a, job); },
              [&] {
                // A group without a usable id is dropped. The reset keeps the next job from
                // inheriting values its own group does not contain.
                if (job.id > 0) jobs.push_back({static_cast<uint32_t>(job.id), JobStatusBits(job)});
                job = {};
              });
    return addFinished(std::move(jobs));
  }

  Result<std::optional<SpoolJob>> Job(uint32_t id) override {
    auto job = lookup(id);
    if (!job) return Fail(Wrap("Get-Job-Attributes", job.error()));
    // The scheduler no longer knows the job: that is an empty success, not an error, and the id is
    // not added to submitted_.
    if (job->id == 0) return std::optional<SpoolJob>{};
    // A job asked for by id is followed like one submitted here, so a queue opened anew can pick
    // up jobs sent over an earlier connection.
    submitted_.insert(id);
    return std::optional<SpoolJob>{SpoolJob{id, JobStatusBits(*job)}};
  }

  Result<SpoolState> State() override {
    IPP req = request(IPP_OP_GET_PRINTER_ATTRIBUTES);
    static const char* const names[] = {"printer-state", "printer-state-reasons", "printer-is-accepting-jobs"};
    ippAddStrings(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(names), nullptr,
                  names);
    IPP resp(cupsDoRequest(http_.get(), req.release(), "/"));
    if (failed()) return Fail(Wrap("Get-Printer-Attributes", lastError()));
    ipp_attribute_t* state = ippFindAttribute(resp.get(), "printer-state", IPP_TAG_ENUM);
    if (!state) return Fail("Get-Printer-Attributes: нет данных о принтере");
    ipp_attribute_t* reasons = ippFindAttribute(resp.get(), "printer-state-reasons", IPP_TAG_KEYWORD);
    ipp_attribute_t* accepting = ippFindAttribute(resp.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    // Only the state is indispensable. Missing reasons count as none, and a missing accepting flag
    // as accepting, so that the queue is not shown as offline for lack of an answer.
    return PrinterStateBits(ippGetInteger(state, 0), reasons ? keywords(reasons) : std::vector<std::string>{},
                            !accepting || ippGetBoolean(accepting, 0));
  }

  Result<void> Cancel(uint32_t id) override {
    IPP req = request(IPP_OP_CANCEL_JOB);
    ippAddInteger(req.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(id));
    IPP resp(cupsDoRequest(http_.get(), req.release(), "/jobs/"));
    if (!failed()) return Ok();
    ipp_status_t status = cupsLastError();
    // Finished or purged already: it has left the queue.
    if (status == IPP_STATUS_ERROR_NOT_POSSIBLE || status == IPP_STATUS_ERROR_NOT_FOUND) gone_.insert(id);
    return Fail(Wrap("Cancel-Job", lastError()));
  }

  // Resetting an empty pointer does nothing, so the destructor may follow an explicit Close.
  void Close() override { http_.reset(); }

 private:
  IPP request(ipp_op_t op) const {
    IPP req(ippNewRequest(op));
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return req;
  }

  Error refused(const Error& cause) const { return Errorf("принтер «{}» не принял задание: {}", name_, cause); }

  // CUPS keeps finished jobs in its history while a Windows-like queue drops
  // them. A job submitted here is listed once more with its final state (so
  // the watch tells printed from deleted) and then no more. A look that fails
  // fails the whole listing: left out, the job would read as gone, and a job
  // the scheduler aborted as printed.
  Result<std::vector<SpoolJob>> addFinished(std::vector<SpoolJob> jobs) {
    // Say job 42 was submitted and has just completed: it is missing from jobs, lookup finds it
    // finished, so it enters gone_ and is listed this once; the next call skips it. A job that is
    // unlisted but unfinished is added without entering gone_, so it is looked up again next time.
    for (uint32_t id : submitted_) {
      bool listed = std::any_of(jobs.begin(), jobs.end(), [id](const SpoolJob& j) { return j.ID == id; });
      if (listed || gone_.contains(id)) continue;
      auto job = lookup(id);
      if (!job) return Fail(Wrap("Get-Job-Attributes", job.error()));
      // An id of 0 means purged from the history: the job enters gone_ without being listed, as no
      // final state is left to report.
      if (job->id == 0 || IsFinished(job->state)) gone_.insert(id);
      if (job->id != 0) jobs.push_back({id, JobStatusBits(*job)});
    }
    return jobs;
  }

  // The job's attributes; id 0 when the scheduler no longer knows it.
  Result<CupsJob> lookup(uint32_t id) {
    IPP req = request(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddInteger(req.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(id));
    addJobAttributes(req.get());
    IPP resp(cupsDoRequest(http_.get(), req.release(), "/"));
    // Must come before failed(), which would turn an unknown job into an error.
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return CupsJob{};
    if (failed()) return Fail(lastError());
    CupsJob job;
    eachGroup(resp.get(), IPP_TAG_JOB, [&](ipp_attribute_t* a) { readJobAttribute(a, job); }, [] {});
    // Set from the request, so an answer lacking job-id is not mistaken for an unknown job, which
    // id 0 stands for.
    job.id = static_cast<int>(id);
    return job;
  }

  std::string name_;
  HTTP http_;
  std::string uri_, resource_;
  // Ids are only added, and gone_ keeps finished ones out of further lookups. No lock guards these
  // sets or the connection, so calls on one queue must not overlap.
  std::set<uint32_t> submitted_, gone_;
};

// Makes a new connection for each listing and each opened queue, and hands the latter over to its
// CupsQueue. Calls share just the server settings, fixed at construction, and answered_, which is
// atomic so that several threads may use it.
class CupsSpooler : public Spooler {
 public:
  explicit CupsSpooler(Server server) : server_(std::move(server)) {}

  Result<std::vector<SpoolerQueue>> Queues() override {
    auto http = server_.Connect();
    // A machine without a scheduler has no queues; one that answered before
    // and stopped (restarting, crashed) still has them, they are just unknown now.
    if (!http) {
      if (!answered_) return std::vector<SpoolerQueue>{};
      return Fail(http.error());
    }
    answered_ = true;
    IPP req(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
    static const char* const names[] = {"printer-name", "printer-make-and-model", "device-uri"};
    ippAddStrings(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(names), nullptr,
                  names);
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    IPP resp(cupsDoRequest(http->get(), req.release(), "/"));
    // CUPS answers so when it has no printers at all, which is an empty list and not a failure.
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<SpoolerQueue>{};
    if (failed()) return Fail(Wrap("CUPS-Get-Printers", lastError()));
    std::vector<SpoolerQueue> out;
    SpoolerQueue q;
    // Values that are not strings are skipped. The device URI loses its password here, before it
    // gets into a SpoolerQueue.
    auto read = [&](ipp_attribute_t* a) {
      std::string_view name = ippGetName(a);
      const char* v = ippGetString(a, 0, nullptr);
      if (!v) return;
      if (name == "printer-name") q.name = v;
      else if (name == "printer-make-and-model") q.driver = v;
      else if (name == "device-uri") q.port = SanitizeDeviceURI(v);
    };
    eachGroup(resp.get(), IPP_TAG_PRINTER, read, [&] {
      out.push_back(std::move(q));
      // After the move q's strings hold unspecified values, and a printer without, say, a driver
      // must not take over the previous one's.
      q = {};
    });
    return out;
  }

  Result<std::map<std::string, std::string>> PortDescriptions() override {
    auto queues = Queues();
    if (!queues) return Fail(queues.error());
    std::map<std::string, std::string> out;
    // Queues sharing a port collapse into one entry; nothing is lost, since the description
    // depends on the port alone.
    for (const auto& q : *queues) out.emplace(q.port, PortDescription(q.port));
    return out;
  }

  Result<std::unique_ptr<SpoolQueue>> Open(const std::string& name) override {
    auto http = server_.Connect();
    if (!http) return Fail(http.error());
    answered_ = true;
    auto queue = std::make_unique<CupsQueue>(name, std::move(*http));
    // Connecting says nothing about the name, so the queue is checked before it is handed out. On
    // failure it is destroyed together with its connection.
    if (auto r = queue->Check(); !r) return Fail(r.error());
    return std::unique_ptr<SpoolQueue>(std::move(queue));
  }

 private:
  Server server_;
  std::atomic<bool> answered_ = false;
};

}  // namespace

std::shared_ptr<Spooler> SystemSpooler() {
  // libcups keeps its server per thread and reads the environment once per
  // thread; read it afresh here so every worker thread uses the same one.
  cupsSetServer(nullptr);
  // Host, port and encryption are copied into Server, and Connect passes them explicitly, so
  // connections do not depend on the defaults of the thread they are made on.
  Server s{cupsServer(), ippPort(), cupsEncryption()};
  return std::make_shared<CupsSpooler>(std::move(s));
}

}  // namespace zm::platform
