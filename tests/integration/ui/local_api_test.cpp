// The settings API and the cabinet's local API of the running program, with
// a simulated printer, a simulated scale and a device behind a scale link.
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "core/time.hpp"
#include "core/json.hpp"
#include "scale-sim/server.hpp"
#include "scale-sim/sim.hpp"
#include "printer-sink/sink.hpp"
#include "support/program.hpp"

namespace zm {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::Http;
using testing::HttpCall;
using testing::HttpReply;

// The origin of the cabinet's page. EventStream and LinkClient put it in their request headers by
// hand, and the replies are checked for the same text in Access-Control-Allow-Origin.
const std::string kCabinet = testing::CabinetOrigin();

// A device on a TCP port that sends back whatever it receives.
class EchoDevice {
 public:
  // Port 0 lets the system pick a free port, which Port() reads back. The acceptor already listens
  // when the constructor body starts the thread, so a client may connect as soon as the object
  // exists.
  EchoDevice() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        // The destructor sets stop_ before it knocks, so the accept that the knock wakes sees the
        // flag and the loop ends.
        if (ec || stop_) return;
        // A thread per connection keeps an open link from blocking the next accept. The socket
        // moves into the lambda, which is mutable because reading changes the socket.
        std::thread([s = std::move(s)]() mutable {
          char buf[4096];
          for (;;) {
            boost::system::error_code rec;
            size_t n = s.read_some(asio::buffer(buf), rec);
            // A close by the peer arrives here as an error; returning destroys the socket and so
            // closes this side too.
            if (rec) return;
            asio::write(s, asio::buffer(buf, n), rec);
          }
        }).detach();
      }
    });
  }
  ~EchoDevice() {
    // A blocking accept does not notice a close from another thread: knock.
    stop_ = true;
    tcp::socket knock(ioc_);
    boost::system::error_code ec;
    knock.connect(acceptor_.local_endpoint(), ec);
    // Destroying a std::thread that is still joinable ends the process, and the loop uses
    // acceptor_ and stop_, so it has to finish before the members go.
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before acceptor_, which is built from it and must be destroyed first.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  // Written by the destroying thread and read by the accepting one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One running program and one set of simulated devices serve the whole suite, so state carries
// over from test to test: printed jobs pile up in the sink, for example, and tests count them from
// the number they found. Requests to /local/v1 go through cabinet(), those to the settings API
// under /api through page(). The keys built during setup name the devices in both.
class LocalAPI : public ::testing::Test {
 protected:
  // The devices start before the program, because their port numbers are known only once they
  // listen and are needed both in the keys and in the program's configuration.
  static void SetUpTestSuite() {
    sink = new tools::PrinterSink();
    scale = std::shared_ptr<scalesim::Scale>(scalesim::Scale::Make("massa-k-100"));
    // The stream test looks for exactly this weight.
    scale->Update([](scalesim::State& s) { s.weight = 1234; });
    scaleServer = new scalesim::Server(scale);
    int scalePort = scaleServer->ListenTCP();
    scaleServer->Start();
    echo = new EchoDevice;
    streaming = new scalesim::Server(std::shared_ptr<scalesim::Scale>(scalesim::Scale::Make("pos2")));
    // The frozen tab test needs data that keeps coming without requests, so that a tab which stops
    // reading lets the buffers fill up.
    streaming->Stream(0ms);
    int streamingPort = streaming->ListenTCP();
    streaming->Start();
    printerKey = "tcp:127.0.0.1:" + std::to_string(sink->Port());
    scaleKey = "scale-tcp:127.0.0.1:" + std::to_string(scalePort);
    linkKey = "scale-tcp:127.0.0.1:" + std::to_string(echo->Port());
    streamingKey = "scale-tcp:127.0.0.1:" + std::to_string(streamingPort);
    // The printer gets only a key, a name and an address; the language, resolution and label size
    // that PrintersForTheCabinet expects are not set here. The order of the scales matters, since
    // the info check reads the first one as scaleKey. The two scales with the "network" driver are
    // used through the link, and the event stream refuses such a scale.
    json::Object cfg{
        {"server", "https://api.example"},
        {"secretToken", "s"},
        {"network", json::Array{json::Object{{"key", printerKey}, {"name", "Склад"}, {"host", "127.0.0.1"},
                                             {"port", sink->Port()}}}},
        {"scales", json::Array{json::Object{{"key", scaleKey}, {"name", "Весы 1"}, {"driver", "massa-k-100"},
                                            {"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", scalePort}},
                               json::Object{{"key", linkKey}, {"name", "Весы кабинета"}, {"driver", "network"},
                                            {"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", echo->Port()}},
                               json::Object{{"key", streamingKey}, {"name", "Весы потоком"}, {"driver", "network"},
                                            {"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", streamingPort}}}},
    };
    program = new testing::Program(ZM_BINARY, std::move(cfg));
    port = program->Port();
  }
  static void TearDownTestSuite() {
    // No program when it did not start.
    if (int code = program ? program->Quit() : 0; code != 0)
      ADD_FAILURE() << "program ended with " << code << ":\n" << program->Proc().Stderr();
    // The program goes before the devices it talks to. Pointers that a failed setup did not fill
    // are still null, and deleting null does nothing.
    delete program;
    delete echo;
    delete streaming;
    delete scaleServer;
    delete sink;
  }

  static std::string host() { return "127.0.0.1:" + std::to_string(port); }
  static HttpReply cabinet(std::string method, std::string target, std::string body = "") {
    return program->Cabinet(std::move(method), std::move(target), std::move(body));
  }
  static HttpReply page(std::string method, std::string target, std::string body = "") {
    return program->Page(std::move(method), std::move(target), std::move(body));
  }
  // Base64 carries arbitrary bytes, zeros included, through a JSON string. The name is sent even
  // when it is empty.
  static std::string printBody(std::string_view payload, std::string name = "") {
    return json::Write(json::Object{{"printerKey", printerKey}, {"payloadBase64", Base64Encode(payload)}, {"name", name}});
  }

  // Static because gtest makes a new fixture object for each test. The raw pointers are owned here
  // and freed in TearDownTestSuite.
  static inline tools::PrinterSink* sink;
  static inline std::shared_ptr<scalesim::Scale> scale;
  static inline scalesim::Server* scaleServer;
  static inline EchoDevice* echo;
  static inline scalesim::Server* streaming;  // a scale that sends weights unasked
  static inline testing::Program* program;
  static inline int port;
  static inline std::string printerKey, scaleKey, linkKey, streamingKey;
};

// A label printer that answers while the job arrives still gets every byte,
// and success is only said after that.
TEST_F(LocalAPI, APrinterThatTalksBackGetsTheWholeJob) {
  sink->SetMode(tools::PrinterSink::Mode::Chatty);
  std::string job(400 * 1024, '\0');
  // Multiplying by 13 alone would repeat every 256 bytes, and a lost or doubled block could go
  // unseen. The slow term shifts the pattern every 1000 bytes: byte 0 is 0, but byte 1024 is 13312
  // + 1, which is 1 modulo 256.
  for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 13 + i / 1000);
  size_t before = sink->Jobs().size();
  HttpReply r = cabinet("POST", "/local/v1/print", printBody(job));
  // Set back before the first ASSERT, because a failed one leaves the test at once and the shared
  // sink would stay chatty for the tests after it.
  sink->SetMode(tools::PrinterSink::Mode::Accept);
  ASSERT_EQ(r.status, 200) << r.body;
  // The sink receives on its own side, so the job may be filed slightly after the reply; wait for
  // the count before reading the last job.
  ASSERT_TRUE(sink->WaitForJobs(before + 1, 5s));
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not 400 KiB of binary data.
  EXPECT_TRUE(sink->Jobs().back() == job) << sink->Jobs().back().size() << " of " << job.size() << " bytes arrived";
}

TEST_F(LocalAPI, PrintsTheCabinetsJobUnchanged) {
  std::string job = "SIZE 58 mm, 30 mm\r\nCLS\r\nTEXT 10,10,\"3\",0,1,1,\"Привет\"\r\nPRINT 1\r\n";
  // The length is given because a plain C string would end at the leading zero byte and add
  // nothing.
  job += std::string("\x00\xff\x1b", 3);
  size_t before = sink->Jobs().size();
  // The name is only blanks, so the job has to show up under the default name checked below.
  HttpReply r = cabinet("POST", "/local/v1/print", printBody(job, "  "));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::Parse(r.body);
  EXPECT_TRUE(v->at("ok").as_bool());
  EXPECT_TRUE(v->at("durationMs").is_int64());
  EXPECT_TRUE(ParseRFC3339(std::string(v->at("printedAt").as_string())));
  ASSERT_TRUE(sink->WaitForJobs(before + 1, 5s));
  EXPECT_EQ(sink->Jobs().back(), job);
  EXPECT_EQ(r.Header("access-control-allow-origin"), kCabinet);
  // The job shows among the agent's recent jobs.
  auto status = json::Parse(page("GET", "/api/status").body);
  ASSERT_TRUE(status);
  // The newest job comes first, so index 0 is this one even when other tests printed earlier.
  const auto& recent = status->at("agent").at("recentJobs").at(0);
  EXPECT_EQ(recent.at("name").as_string(), "Этикетка из кабинета");
  EXPECT_EQ(recent.at("printerKey").as_string(), printerKey);
  EXPECT_EQ(recent.at("status").as_string(), "done");
  EXPECT_EQ(recent.at("bytes").as_int64(), static_cast<int64_t>(job.size()));
}

TEST_F(LocalAPI, PrintersForTheCabinet) {
  HttpReply r = cabinet("GET", "/local/v1/printers");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole body is compared as text, so the order of the members and the final newline are part
  // of what is checked.
  EXPECT_EQ(r.body, "{\"printers\":[{\"key\":\"" + printerKey +
                        "\",\"name\":\"Склад\",\"kind\":\"tcp\",\"language\":\"tspl\",\"dpi\":203,"
                        "\"darkness\":8,\"speed\":4,\"gapMm\":2,\"direction\":1,\"offsetXDots\":0,\"offsetYDots\":0,"
                        "\"labelWidthMm\":58,\"labelHeightMm\":30,\"compressLarge\":false}]}\n");
}

TEST_F(LocalAPI, PrintRefusals) {
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // The payload is valid Base64 for one byte, so only the unknown key can be the reason for the
  // refusal.
  std::string unknown = json::Write(json::Object{{"printerKey", "spooler:Office"}, {"payloadBase64", "QQ=="}});
  // 4 MiB is 4194304 bytes. That many bytes and one more both encode to 1398102 groups of four,
  // 5592408 characters, so the length of the Base64 text cannot tell them apart and the decoded
  // size has to decide. The last body is 5592408 + 4096 + 1 characters long; it is not JSON
  // either, yet the answer must be 413 and not 400, so size is judged before parsing.
  const Case cases[] = {
      {"not reported", unknown, 404, "принтер не найден или недоступен кабинету"},
      {"not Base64", json::Write(json::Object{{"printerKey", printerKey}, {"payloadBase64", "не base64"}}), 400,
       "нет потока команд принтера"},
      {"empty payload", printBody(""), 400, "нет потока команд принтера"},
      {"not JSON", "{", 400, "запрос печати не разобран"},
      {"one byte over 4 MiB", printBody(std::string(4194305, 'x')), 413, "этикетка больше 4 МБ"},
      {"body over the limit", std::string(5596505, ' '), 413, "этикетка больше 4 МБ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = cabinet("POST", "/local/v1/print", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, json::Write(json::Object{{"error", c.error}, {"ok", false}}) + "\n");
  }
  size_t before = sink->Jobs().size();
  // The limit is inclusive: a payload of exactly 4 MiB has to print in full.
  HttpReply exact = cabinet("POST", "/local/v1/print", printBody(std::string(4194304, 'x')));
  EXPECT_EQ(exact.status, 200) << exact.body;
  ASSERT_TRUE(sink->WaitForJobs(before + 1, 10s));
  EXPECT_EQ(sink->Jobs().back().size(), 4194304u);
}

TEST_F(LocalAPI, TestLabelAndItsPreview) {
  size_t before = sink->Jobs().size();
  HttpReply r = page("POST", "/api/test", json::Write(json::Object{{"key", printerKey}}));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(sink->WaitForJobs(before + 1, 5s));
  // Only the start is compared, since the rest of the job is the drawn label. The size is the one
  // in the printer list.
  EXPECT_TRUE(sink->Jobs().back().starts_with("SIZE 58 mm,30 mm\r\n")) << sink->Jobs().back().substr(0, 40);

  HttpReply png = page("GET", "/api/preview?key=" + printerKey + "&v=1");
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.Header("content-type"), "image/png");
  // Keeps the reads below inside the body: the last one touches byte 23.
  ASSERT_GT(png.body.size(), 24u);
  // A PNG starts with an 8-byte signature, then the length and the type of the IHDR chunk, 4 bytes
  // each; so the width is at 16 and the height at 20, most significant byte first.
  auto be32 = [&](size_t at) {
    // Through unsigned char, because plain char may be signed and a byte from 0x80 up would spread
    // its sign over the upper bits. The width 464 is 00 00 01 D0, so its last byte is such a case.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(png.body[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  };
  // 58 / 25.4 * 203 is 463.5 and 30 / 25.4 * 203 is 239.8; both are rounded to the nearest dot.
  EXPECT_EQ(be32(16), 464u);  // 58 mm at 203 dpi
  EXPECT_EQ(be32(20), 240u);  // 30 mm
  EXPECT_EQ(page("GET", "/api/preview?key=spooler:none").status, 404);
  EXPECT_EQ(page("POST", "/api/test", "{\"key\":\"\"}").body, "{\"error\":\"не указан принтер\",\"ok\":false}\n");
}

// Reads a server-sent event stream until the text holds every wanted piece.
class EventStream {
 public:
  // The request is written by hand and the reply kept as raw text, so a test can check the status
  // line, the headers and the order of events in one string. The connection stays open as long as
  // the object lives.
  EventStream(int port, const std::string& target) : sock_(ioc_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nOrigin: " + kCabinet + "\r\n\r\n";
    asio::write(sock_, asio::buffer(req));
  }
  // Searches everything received since the connection was made, so a piece that came during an
  // earlier call is found at once, and one split over two reads is found when its second half
  // arrives. Returns false when the time is up or the stream ended without it.
  bool WaitFor(const std::string& piece, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text_.find(piece) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A blocking read would hang on a silent server and never get back to the deadline check.
      sock_.non_blocking(true);
      char buf[4096];
      boost::system::error_code ec;
      size_t n = sock_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) return text_.find(piece) != std::string::npos;
      text_.append(buf, n);
    }
    return true;
  }
  const std::string& Text() const { return text_; }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  std::string text_;
};

TEST_F(LocalAPI, ScaleStreamShowsConnectingThenOnlineReadings) {
  EventStream s(port, "/local/v1/scales/stream?key=" + scaleKey);
  ASSERT_TRUE(s.WaitFor("\"state\":\"online\"", 10s)) << s.Text();
  // A reference, so after the second WaitFor the failure message also shows what arrived during
  // it.
  const std::string& t = s.Text();
  EXPECT_TRUE(t.starts_with("HTTP/1.1 200 OK\r\n")) << t;
  EXPECT_NE(t.find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos);
  EXPECT_NE(t.find("Access-Control-Allow-Origin: " + kCabinet), std::string::npos);
  // The text is in order of arrival, so comparing positions compares times: first the reconnect
  // delay, then connecting, then online.
  size_t retry = t.find("retry: 1000\n\n");
  size_t connecting = t.find("data: {\"state\":\"connecting\"}\n\n");
  size_t online = t.find("data: {\"state\":\"online\"");
  ASSERT_NE(retry, std::string::npos);
  ASSERT_NE(connecting, std::string::npos);
  EXPECT_LT(retry, connecting);
  EXPECT_LT(connecting, online);
  EXPECT_TRUE(s.WaitFor("\"weight\":1234", 5s)) << t;
}

TEST_F(LocalAPI, ScaleStreamErrors) {
  HttpReply unknown = cabinet("GET", "/local/v1/scales/stream?key=scale-tcp:nowhere:1");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"весы не найдены в настройках\",\"ok\":false}\n");
  // This scale is configured, unlike the one above, but has the "network" driver; the status is
  // the same 404 and only the message tells the two cases apart.
  HttpReply linkScale = cabinet("GET", "/local/v1/scales/stream?key=" + linkKey);
  EXPECT_EQ(linkScale.status, 404);
  EXPECT_EQ(linkScale.body, "{\"error\":\"для этой модели весов драйвер ещё не подключён\",\"ok\":false}\n");

  // Held by pointer because an EventStream contains an io_context, which cannot be moved when the
  // vector grows. All of them stay connected until the test ends.
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 16; ++i) {
    streams.push_back(std::make_unique<EventStream>(port, "/local/v1/scales/stream?key=" + scaleKey));
    // Waiting for the first event makes sure this stream is accepted before the next one opens, so
    // the request after the loop really is the seventeenth.
    ASSERT_TRUE(streams.back()->WaitFor("retry: 1000", 5s)) << i;
  }
  HttpReply tooMany = cabinet("GET", "/local/v1/scales/stream?key=" + scaleKey);
  EXPECT_EQ(tooMany.status, 503);
  EXPECT_EQ(tooMany.body, "{\"error\":\"у этих весов слишком много подключений\",\"ok\":false}\n");
}

// A cabinet tab's end of the scale link, as a blocking WebSocket client. A refusal does not show
// in the handshake, which succeeds; it comes as an error message followed by a close code. The
// constructor, Read and the send methods throw on a network error, while ReadClose expects one.
class LinkClient {
 public:
  // A small receive buffer makes a tab that stops reading stall the relay soon.
  LinkClient(int port, const std::string& key, int receiveBuffer = 0) : ws_(ioc_) {
    tcp::socket& s = ws_.next_layer();
    s.open(tcp::v4());
    // Set between open and connect, because the TCP window is negotiated while connecting. Zero
    // keeps the system's default size.
    if (receiveBuffer) s.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, kCabinet); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/local/v1/scales/link?key=" + key);
  }
  std::string Read(bool* binary = nullptr) {
    beast::flat_buffer b;
    ws_.read(b);
    if (binary) *binary = ws_.got_binary();
    return beast::buffers_to_string(b.data());
  }
  void SendBinary(const std::string& data) {
    // The message kind stays set for later writes, so each send method sets its own.
    ws_.binary(true);
    ws_.write(asio::buffer(data));
  }
  void SendText(const std::string& data) {
    ws_.text(true);
    ws_.write(asio::buffer(data));
  }
  // The close code once the server closed.
  int ReadClose() {
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws_.read(b, ec);
    // Anything but a proper close, including one more data message, gives -1.
    return ec == websocket::error::closed ? ws_.reason().code : -1;
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

TEST_F(LocalAPI, ScaleLinkRelaysBothWaysAndRefusesASecondTab) {
  LinkClient first(port, linkKey);
  EXPECT_EQ(first.Read(), "{\"type\":\"open\"}");
  // Text messages are meant for the program and binary ones for the scale. The device echoes all
  // it gets, so if either text were relayed, the next Read would return it in place of the four
  // bytes.
  first.SendText(R"({"type":"protocol","name":"CAS-M"})");
  first.SendText("не JSON");
  // The explicit length keeps the trailing zero byte.
  first.SendBinary(std::string("\x02W\x03\x00", 4));
  bool binary = false;
  EXPECT_EQ(first.Read(&binary), std::string("\x02W\x03\x00", 4));
  EXPECT_TRUE(binary);

  HttpReply statusReply = page("GET", "/api/status");
  auto status = json::Parse(statusReply.body);
  ASSERT_TRUE(status) << statusReply.status << " " << statusReply.body;
  const auto& link = status->at("scaleLinks").at(linkKey);
  EXPECT_EQ(link.at("state").as_string(), "active");
  EXPECT_EQ(link.at("protocol").as_string(), "CAS-M");
  auto info = json::Parse(cabinet("GET", "/local/v1/info").body);
  // The status keeps links in an object under the scale's key, while info lists them in an array.
  EXPECT_EQ(info->at("scaleLinks").at(0).at("protocol").as_string(), "CAS-M");
  EXPECT_EQ(info->at("scales").at(0).at("key").as_string(), scaleKey);

  LinkClient second(port, linkKey);
  // Taken after the handshake, so the measured time can be a little shorter than the wait itself;
  // the lower bound allows for that.
  auto t0 = std::chrono::steady_clock::now();
  std::string refusal = second.Read();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);  // it waited for the first tab
  EXPECT_EQ(refusal, json::Write(json::Object{{"type", "error"}, {"message", "Весы заняты: с ними уже работает другая вкладка кабинета. Закройте её или отключите весы там."}}));
  // Codes from 4000 to 4999 are left to applications by the WebSocket standard.
  EXPECT_EQ(second.ReadClose(), 4000);
}

// A tab that stops reading (a frozen background tab) while the scale keeps
// sending loses the link after the send limit, so another tab can have it.
TEST_F(LocalAPI, ScaleLinkOfATabThatStopsReadingIsReleased) {
  // It reads the opening message and then nothing more, but stays in scope with its connection
  // open, so the link cannot be freed by a disconnect.
  LinkClient frozen(port, streamingKey, 4096);
  ASSERT_EQ(frozen.Read(), "{\"type\":\"open\"}");
  auto t0 = std::chrono::steady_clock::now();
  std::string answer;
  // No sleep between tries: a refused tab gets its answer only after the program has waited for
  // the holder.
  while (std::chrono::steady_clock::now() - t0 < 20s) {
    LinkClient other(port, streamingKey);
    answer = other.Read();
    if (answer == "{\"type\":\"open\"}") break;
  }
  EXPECT_EQ(answer, "{\"type\":\"open\"}") << "still busy after " << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);  // the send limit ran out first
}

TEST_F(LocalAPI, ScaleLinkToAnUnknownScaleIsRefused) {
  LinkClient c(port, "scale-tcp:nowhere:1");
  EXPECT_EQ(c.Read(), R"({"type":"error","message":"Этих весов больше нет в «Зенвир Мостин». Подключите весы заново."})");
  EXPECT_EQ(c.ReadClose(), 4000);
}

TEST_F(LocalAPI, Claims) {
  // The rest is pasted in as ready JSON members: key k with "id":"a" gives {"key":"k","id":"a"}.
  auto claim = [](std::string key, std::string rest) {
    return cabinet("POST", "/local/v1/scales/claim", R"({"key":")" + key + "\"," + rest + "}").body;
  };
  // Station a gave no name, so b is told the default one. With take the scale passes to b even
  // though a holds it. Releasing answers granted false, which here means no longer held, and a
  // then gets the scale without take, which proves it was free.
  EXPECT_EQ(claim(scaleKey, R"("id":"a")"), "{\"granted\":true}\n");
  EXPECT_EQ(claim(scaleKey, R"("id":"b","by":"Касса 2")"), "{\"granted\":false,\"takenBy\":\"Станция на компьютере\"}\n");
  EXPECT_EQ(claim(scaleKey, R"("id":"b","by":"Касса 2","take":true)"), "{\"granted\":true}\n");
  EXPECT_EQ(claim(scaleKey, R"("id":"b","release":true)"), "{\"granted\":false}\n");
  EXPECT_EQ(claim(scaleKey, R"("id":"a")"), "{\"granted\":true}\n");
  EXPECT_EQ(claim(linkKey, R"("id":"a")"), "{\"granted\":true}\n") << "a scale the cabinet reads itself";
  EXPECT_EQ(claim("", R"("id":"a")"), "{\"error\":\"нужны весы и номер станции\",\"ok\":false}\n");
  // Keys of no configured scale take nothing: the table cannot grow from outside.
  HttpReply unknown = cabinet("POST", "/local/v1/scales/claim", R"({"key":"scale-tcp:10.0.0.9:5001","id":"a"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"весы не найдены в настройках\",\"ok\":false}\n");
  // Releasing an unknown key is no error, unlike claiming one.
  EXPECT_EQ(claim("scale-tcp:10.0.0.9:5001", R"("id":"a","release":true)"), "{\"granted\":false}\n");
}

}  // namespace
}  // namespace zm
