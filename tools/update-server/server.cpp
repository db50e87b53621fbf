/*
 * Serves a manifest and the download it names over RawServer, honest or spoilt in one chosen way.
 * Set builds and signs the manifest ahead of time and stores it with its offer; requests then pick
 * their answer from that stored state, counting as they go. Some faults live in the manifest's
 * fields, others in the HTTP replies. The state sits in Impl, shared between the caller's thread
 * and the server's under one mutex, while the key and base address are set once in the constructor
 * and read without it.
 */
#include "update-server/server.hpp"

#include <mutex>

#include <openssl/evp.h>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "update-server/sign.hpp"

namespace zm::updatesim {

namespace {

constexpr std::string_view kManifestPath = "/apps/zenvir-mostin.json";
constexpr std::string_view kDownloadPath = "/download/zenvir-mostin";
// One byte more than the program reads of a download.
constexpr uint64_t kHugeBody = (200ull << 20) + 1;

// Set refuses a name missing from this table, while the behaviour hangs on string comparisons in
// Set, buildManifest and the reply methods. A new fault needs both.
const std::vector<FaultInfo> kFaults = {
    {"checksum", "the manifest names another file's checksum"},
    {"size", "right checksum, the size one byte off"},
    {"unsigned", "no signature in the manifest"},
    {"short-signature", "a signature of 63 bytes"},
    {"other-key", "signed by a key the program does not trust"},
    {"signed-file", "the signature covers the file's bytes, not its digest"},
    {"huge-manifest", "a manifest over 1 MiB"},
    {"huge-body", "a download of 200 MiB and one byte, honestly described and signed"},
    {"no-sha256", "a manifest without \"sha256\""},
    {"redirect", "the manifest answers 302 Found"},
    {"html", "the manifest answers 200 with an HTML page"},
    {"download-404", "the download answers 404 Not Found"},
    {"download-redirect", "the download answers 302 Found"},
    {"half", "the download stops half-way and the connection closes"},
};

bool knownFault(const std::string& name) {
  if (name.empty()) return true;
  for (const auto& f : kFaults)
    if (f.Name == name) return true;
  return false;
}

// The bytes of a download that never sits in memory: the file, over and over.
void repeatFile(const std::string& file, uint64_t offset, char* out, size_t n) {
  // The offset counts from the start of the whole body, so pieces of whatever size join up: with
  // "abc", offset 4 and n 3 give "bca". An empty file yields 'x', which avoids a remainder by
  // zero.
  for (size_t i = 0; i < n; ++i) out[i] = file.empty() ? 'x' : file[(offset + i) % file.size()];
}

// Returns the 32 raw bytes, not hex. Hashing goes through a 1 MiB buffer, so the huge body takes
// 200 full pieces and one of a single byte. When length equals the file's size this is the file's
// plain SHA-256.
std::string sha256Of(const std::string& file, uint64_t length) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string piece(1 << 20, '\0');
  for (uint64_t at = 0; at < length;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - at));
    repeatFile(file, at, piece.data(), k);
    EVP_DigestUpdate(ctx.get(), piece.data(), k);
    at += k;
  }
  std::string out(32, '\0');
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), nullptr);
  return out;
}

Reply redirect(const std::string& to) {
  return {.Status = 302, .Reason = "Found", .Headers = {{"Location", to}}, .Body = "<a href=\"" + to + "\">Found</a>."};
}

}  // namespace

const std::vector<FaultInfo>& Faults() { return kFaults; }

struct Server::Impl {
  std::string key;
  std::string base;  // http://127.0.0.1:port
  mutable std::mutex mu;
  Offer offer;
  uint64_t length = 0;  // of the download
  std::string manifest;
  int manifests = 0, downloads = 0;
  std::vector<std::string> targets;

  // Builds the honest manifest first, then lets the fault alter or drop a single field. The
  // signature covers the raw digest only, so changing version, size or notes leaves it valid. Uses
  // key and base without the lock, so both must be set before the first call.
  std::string buildManifest(const Offer& o, uint64_t len) const {
    std::string digest = sha256Of(o.File, len);
    std::string sig = Sign(key, digest).value_or("");
    json::Object m{{"version", o.Version},
                   {"url", base + std::string(kDownloadPath)},
                   {"size", static_cast<int64_t>(len)},
                   {"sha256", HexEncode(digest)},
                   {"signature", Base64Encode(sig)},
                   {"minVersion", "1.0.0"},
                   {"date", "15.12.2026"},
                   {"notes", json::Array{"Исправления и улучшения."}}};
    const std::string& f = o.Fault;
    // Hashes the file with "!" added: "abc" gives the checksum of the four bytes "abc!". The
    // signature still belongs to the true digest.
    if (f == "checksum") m["sha256"] = HexEncode(sha256Of(o.File + "!", len + 1));
    if (f == "size") m["size"] = static_cast<int64_t>(len + 1);
    if (f == "unsigned") m.erase("signature");
    if (f == "short-signature") m["signature"] = Base64Encode(sig.substr(0, 63));
    // A well-formed signature over the right digest, but from a key made for this one manifest.
    if (f == "other-key") m["signature"] = Base64Encode(Sign(NewKeyPEM(), digest).value_or(""));
    if (f == "signed-file") m["signature"] = Base64Encode(Sign(key, o.File).value_or(""));
    if (f == "no-sha256") m.erase("sha256");
    if (f == "huge-manifest") m["notes"] = json::Array{std::string(1 << 20, 'a')};
    return json::Write(m);
  }

  // The count goes up before the fault is looked at, so redirects and HTML pages count as manifest
  // requests too.
  Reply manifestReply() {
    std::lock_guard lk(mu);
    ++manifests;
    if (offer.Fault == "redirect") return redirect(base + "/apps/elsewhere.json");
    if (offer.Fault == "html")
      return {.Headers = {{"Content-Type", "text/html; charset=utf-8"}},
              .Body = "<!doctype html><html><body><h1>Сайт на обслуживании</h1></body></html>"};
    return {.Headers = {{"Content-Type", "application/json"}}, .Body = manifest};
  }

  Reply downloadReply() {
    std::lock_guard lk(mu);
    ++downloads;
    // The delay travels in this reply, so the 404 and redirect answers below, which are built
    // afresh, come without it.
    Reply r{.Headers = {{"Content-Type", "application/octet-stream"}}, .Wait = offer.DownloadDelay};
    if (offer.Fault == "download-404") return {.Status = 404, .Reason = "Not Found", .Body = "404 page not found\n"};
    if (offer.Fault == "download-redirect") return redirect(base + "/download/elsewhere");
    // The body stays whole and only the sending is cut: a 5-byte file stops after 2 bytes.
    if (offer.Fault == "half") r.StopAfter = offer.File.size() / 2;
    if (offer.Fault == "huge-body") {
      r.Length = length;
      // The lambda owns a copy of the file, because it runs after the lock is released and a later
      // Set may replace the offer.
      r.Fill = [file = offer.File](uint64_t at, char* out, size_t n) { repeatFile(file, at, out, n); };
    } else {
      r.Body = offer.File;
    }
    return r;
  }

  Reply handle(const Request& req) {
    {
      // The lock must end with this block: the reply methods take the same mutex, which is not
      // recursive. Targets are noted before routing, so those answered with 404 are listed as
      // well.
      std::lock_guard lk(mu);
      targets.push_back(req.Target);
    }
    if (req.Method == "GET" && req.Path == kManifestPath) return manifestReply();
    if (req.Method == "GET" && req.Path == kDownloadPath) return downloadReply();
    return {.Status = 404, .Reason = "Not Found", .Body = "404 page not found\n"};
  }
};

// The handler holds its own reference to Impl. The order matters: the port is known only once
// RawServer exists, and Set needs base to write the download address into the manifest.
Server::Server(std::string keyPEM) : impl_(std::make_shared<Impl>()) {
  impl_->key = std::move(keyPEM);
  http_ = std::make_unique<RawServer>([impl = impl_](const Request& req) { return impl->handle(req); });
  impl_->base = http_->BaseURL();
  Set(Offer{});
}

Server::~Server() { http_.reset(); }

std::string Server::ManifestURL() const { return impl_->base + std::string(kManifestPath); }
int Server::Port() const { return http_->Port(); }

// An unknown fault returns before anything changes, so the previous offer stays in force. Hashing
// and signing happen outside the lock, so requests are still answered with the old offer
// meanwhile. Offer, length and manifest are then swapped together, so no request sees a mix of two
// offers.
bool Server::Set(Offer offer) {
  if (!knownFault(offer.Fault)) return false;
  uint64_t length = offer.Fault == "huge-body" ? kHugeBody : offer.File.size();
  std::string manifest = impl_->buildManifest(offer, length);
  std::lock_guard lk(impl_->mu);
  impl_->offer = std::move(offer);
  impl_->length = length;
  impl_->manifest = std::move(manifest);
  return true;
}

std::string Server::Manifest() const {
  std::lock_guard lk(impl_->mu);
  return impl_->manifest;
}

int Server::ManifestRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->manifests;
}

int Server::Downloads() const {
  std::lock_guard lk(impl_->mu);
  return impl_->downloads;
}

std::vector<std::string> Server::Targets() const {
  std::lock_guard lk(impl_->mu);
  return impl_->targets;
}

}  // namespace zm::updatesim
