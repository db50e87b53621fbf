/*
 * Translates the states and reason keywords CUPS reports into the spooler's status bits, and
 * device URIs into text fit to show. Jobs and printers take separate paths: a job's state picks
 * the bits and its reasons refine them, while a printer's bits add up over its reasons. The
 * functions keep no state and ask CUPS nothing, so the result depends on the arguments alone.
 * Words that are not recognised mostly add no bit instead of failing.
 */
#include "platform/linux/cups_status.hpp"

#include <algorithm>
#include <array>

namespace zm::platform::linux_impl {
namespace {

bool has(const std::vector<std::string>& reasons, std::string_view r) {
  return std::find(reasons.begin(), reasons.end(), r) != reasons.end();
}

// A reason keyword without its severity suffix.
std::string_view base(std::string_view reason) {
  // "media-empty-warning" becomes "media-empty". At most one suffix is cut, and a reason that
  // consists of nothing but a suffix stays whole.
  for (std::string_view suffix : {"-report", "-warning", "-error"})
    if (reason.size() > suffix.size() && reason.ends_with(suffix)) return reason.substr(0, reason.size() - suffix.size());
  return reason;
}

template <size_t N>
bool oneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Compared with the whole reason and not with base(), because "-error" is part of some of these
// words.
constexpr std::array<std::string_view, 5> kUnprocessable = {"document-format-error", "document-unprintable-error",
                                                            "unsupported-document-format", "unsupported-compression",
                                                            "compression-error"};
// This list and the two below are compared after base(), so their words carry no severity suffix.
constexpr std::array<std::string_view, 3> kOffline = {"offline", "shutdown", "timed-out"};
constexpr std::array<std::string_view, 2> kPaperOut = {"media-empty", "media-needed"};
constexpr std::array<std::string_view, 3> kDoorOpen = {"door-open", "cover-open", "interlock-open"};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    // "%20" gives 2 * 16 + 0 = 32, a blank. An incomplete or invalid sequence such as "%2" at the
    // end or "%zz" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexDigit(s[i + 1])) >= 0 && (lo = hexDigit(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// A stopped job does not count as finished: it may still go on, so the queue keeps following it.
bool IsFinished(int jobState) { return jobState == JobCanceled || jobState == JobAborted || jobState == JobCompleted; }

uint32_t JobStatusBits(const CupsJob& job) {
  switch (job.state) {
    case JobHeld:
      return JobStatus::Paused;
    case JobProcessing: {
      // Processing alone is not yet printing: with 0 sheets and 0 impressions no bit is set, and
      // the first one counted sets Printing.
      uint32_t bits = job.sheets > 0 || job.impressions > 0 ? JobStatus::Printing : 0;
      if (has(job.reasons, "processing-to-stop-point")) bits |= JobStatus::Deleting;
      return bits;
    }
    case JobStopped:
      // One matching reason is enough, wherever it stands in the list; without any the job is in
      // plain Error.
      for (const auto& r : job.reasons)
        if (oneOf(r, kUnprocessable)) return JobStatus::BlockedDevQ;
      return JobStatus::Error;
    case JobCanceled:
      return JobStatus::Deleted;
    case JobAborted:
      return JobStatus::Aborted;
    case JobCompleted:
      return JobStatus::Printed | JobStatus::Complete;
    default:
      return 0;
  }
}

SpoolState PrinterStateBits(int state, const std::vector<std::string>& reasons, bool accepting) {
  SpoolState s;
  if (state == PrinterStopped) s.status |= PrinterStatus::Paused;
  for (const auto& r : reasons) {
    std::string_view b = base(r);
    // The specific groups come before the "-error" test, so "media-empty-error" sets PaperOut and
    // not Error. Other reasons count only as errors: an unlisted one ending in "-warning" sets
    // nothing.
    if (oneOf(b, kOffline)) s.status |= PrinterStatus::Offline;
    else if (oneOf(b, kPaperOut)) s.status |= PrinterStatus::PaperOut;
    else if (oneOf(b, kDoorOpen)) s.status |= PrinterStatus::DoorOpen;
    else if (std::string_view(r).ends_with("-error")) s.status |= PrinterStatus::Error;
  }
  if (!accepting) s.attributes |= PrinterAttribute::WorkOffline;
  return s;
}

std::string SanitizeDeviceURI(std::string_view uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  size_t start = scheme + 3;
  // The authority ends at the first of these, so an "@" or ":" further on in the path or query is
  // not taken for part of a login.
  size_t end = uri.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = uri.size();
  std::string_view authority = uri.substr(start, end - start);
  // The last "@" ends the login, as a password may itself contain one. In "user:pw@host" at is 7
  // and colon is 4: the output keeps "user" and goes on with "@host". Without a colon before the
  // "@" there is no password and the URI stays as it is.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start + colon));
  out += uri.substr(start + at);
  return out;
}

std::string PortDescription(std::string_view uri) {
  constexpr std::string_view prefix = "usb://";
  if (!uri.starts_with(prefix)) return {};
  std::string_view rest = uri.substr(prefix.size());
  // Cut before decoding, so an encoded "?" or "#" within a name survives.
  // "Make/Model%201?serial=7" ends up as "Make Model 1".
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t slash = rest.find('/');
  // Without a slash the substr takes all of rest, and the make alone is returned.
  std::string make = percentDecode(rest.substr(0, slash));
  std::string model = slash == std::string_view::npos ? "" : percentDecode(rest.substr(slash + 1));
  if (model.empty()) return make;
  if (make.empty()) return model;
  return make + " " + model;
}

}  // namespace zm::platform::linux_impl
