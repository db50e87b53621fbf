// The records exchanged with the cabinet's server and their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zm::api {

struct Job {
  int64_t ID = 0;
  std::string PrinterKey, Name, Language;
  int Copies = 0;
  int Attempts = 0;
  std::string PayloadBase64;  // standard alphabet, padded
};

// What PollJobs hands back: the jobs and the server's poll interval.
struct JobBatch {
  std::vector<Job> Jobs;
  int64_t PollSeconds = 0;
};

struct PrinterReport {
  std::string Key, Name, Driver, Port, Kind, Language;
  int DPI = 0, Darkness = 0, Speed = 0;
  double GapMm = 0;
  int Direction = 0, OffsetXDots = 0, OffsetYDots = 0;
  double LabelWidthMm = 0, LabelHeightMm = 0;
  bool CompressLarge = false;
};

struct ServerPrinter {
  int64_t ID = 0;
  std::string Key, Name, Language;
  int DPI = 0;
};

struct Preview {
  int64_t CompanyID = 0;
  std::string CompanyName, CompanyINN, UserEmail, Environment;
};

struct ConnectResult {
  std::string SecretToken, CompanyName, CompanyINN;
  int64_t CompanyID = 0;
  std::string UserEmail;
};

struct CompanyInfo {
  int64_t CompanyID = 0;
  std::string CompanyName, CompanyINN;
};

struct LANReport {
  std::vector<std::string> Addresses;
  int Port = 0;
  std::string Fingerprint;
  bool StationEnabled = false;
};

json::Value ToJSON(const Job& j);
json::Value ToJSON(const PrinterReport& r);
json::Value ToJSON(const ServerPrinter& p);
json::Value ToJSON(const Preview& p);
json::Value ToJSON(const ConnectResult& c);
json::Value ToJSON(const CompanyInfo& c);
json::Value ToJSON(const LANReport& r);

Result<void> Read(const json::Value& v, Job& out);
Result<void> Read(const json::Value& v, JobBatch& out);
Result<void> Read(const json::Value& v, PrinterReport& out);
Result<void> Read(const json::Value& v, ServerPrinter& out);
Result<void> Read(const json::Value& v, Preview& out);
Result<void> Read(const json::Value& v, ConnectResult& out);
Result<void> Read(const json::Value& v, CompanyInfo& out);
Result<void> Read(const json::Value& v, LANReport& out);

// Seconds named by the server: an integer; one too large for a signed 64-bit
// count is read as the largest. How long a wait it makes is the caller's bound.
Result<void> ReadSeconds(const json::Value& v, int64_t& out);

}  // namespace zm::api
