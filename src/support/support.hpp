// Sending the program's log to support: the report, the support website's
// form, the delivery rule over the cabinet and the website, and the
// send-logs function the settings page calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/scope.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace zm::config {
class Config;
}

namespace zm::support {

inline constexpr size_t kLogTail = 65536;
inline constexpr auto kSiteTimeout = std::chrono::seconds(20);

struct Report {
  std::string Version;
  std::string Computer;  // device name, ", ", then the platform words ("linux/amd64")
  std::string DeviceID;
  std::string Comment;  // as typed; blank counts as none
  std::string Log;

  // The issue's body: the heading lines, an empty line, the log.
  std::string Text() const;
  // The issue's title.
  std::string Summary() const;
  // The website's form fields; siteKey is the key the website expects.
  net::Query Form(std::string_view siteKey) const;
};

// One way to support: the cabinet or the website.
using Sender = std::function<boost::asio::awaitable<Result<void>>(ScopePtr, Report)>;

struct SiteSender {
  std::string Endpoint;
  std::string Key;
  std::shared_ptr<net::HTTPClient> HTTP;

  // Accepted only when the website answers 200 with a text that begins with "ok".
  boost::asio::awaitable<Result<void>> Send(ScopePtr scope, Report r) const;
};
// The form endpoint on the website's host, with its own client of 20 s.
SiteSender NewSiteSender(std::string host, std::string key);
// The website of the build settings; none when they are not set.
std::optional<SiteSender> ConfiguredSiteSender();

// Tries the cabinet, then the website (each when present); says where the log
// arrived, or why it arrived nowhere.
boost::asio::awaitable<Result<std::string>> Deliver(ScopePtr scope, Sender cabinet, Sender site, Report r);

using SendLogsFunc = std::function<boost::asio::awaitable<Result<std::string>>(ScopePtr, std::string comment)>;
using IssueFunc = std::function<boost::asio::awaitable<Result<void>>(ScopePtr, std::string title, std::string body)>;

struct SendLogsDeps {
  std::shared_ptr<config::Config> Config;
  std::function<std::string(size_t)> LogTail;
  IssueFunc CreateIssue;           // the cabinet's issue operation; may be empty
  std::optional<SiteSender> Site;  // none: only the cabinet
  LoggerPtr Logger;
};
SendLogsFunc MakeSendLogs(SendLogsDeps deps);

}  // namespace zm::support
