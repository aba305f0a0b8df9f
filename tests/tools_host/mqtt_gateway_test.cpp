// dravik-host --mqtt against a real mosquitto broker that each test starts on
// a free port with its own configuration in a private folder, the PLC
// simulator on a pseudo-terminal, and a libmosquitto client standing for a
// SCADA subscriber: retained values and states, writes through set (allowed,
// off by default, refused for read-only tags and bad payloads, never from a
// retained message) and their results, quality and station states along the
// health rule, one gateway per prefix, the will after SIGKILL, broker
// restarts and outages, and names, options and secrets refused at start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools_host/subprocess.h"
#include "tools/plcsim/plc_simulator.h"

extern char** environ;

namespace dravik::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kHost = DRAVIK_HOST_BIN;
const std::string kProjectTool = DRAVIK_PROJECT_BIN;
const std::string kSamples = DRAVIK_SAMPLES_DIR;
const std::string kBroker = MOSQUITTO_BROKER_BIN;
const std::string kPrefix = "draviknet/demo";
constexpr int kAreaR = 7;

// The demo's tags; Counter is read-only for MQTT, the others take writes.
const std::string kTags =
    "name,device,address,type,length,access\n"
    "Counter,DVK.PLC1,R1,uint16,2,r\n"
    "Setpoint,DVK.PLC1,R7,int16,2,rw\n"
    "Label,DVK.PLC1,R5,string,4,rw\n"
    "Counter2,DVK.PLC2,R1,uint16,2,rw\n";
const char* const kTagNames[] = {"Counter", "Setpoint", "Label", "Counter2"};

bool PortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The mosquitto broker as a child process, without persistence, so a restart
// forgets every retained message.
class Broker {
 public:
  // `extra` replaces the anonymous access (TLS, a password file).
  explicit Broker(const TempDir& dir, const std::string& extra = "allow_anonymous true\n")
      : port_(FreeLocalPort()), conf_(dir.File("mosquitto.conf")) {
    WriteText(conf_,
              "listener " + std::to_string(port_) + " 127.0.0.1\npersistence false\n" + extra);
  }
  ~Broker() { Stop(); }
  bool Start() {
    const char* argv[] = {kBroker.c_str(), "-c", conf_.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, kBroker.c_str(), &actions, nullptr,
                               const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    for (int i = 0; i < 100; ++i) {
      if (PortAccepts(port_)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

 private:
  const int port_;
  const std::string conf_;
  pid_t pid_ = -1;
};

// A subscriber (and publisher of set requests) on the broker.
class Client {
 public:
  explicit Client(int port, const std::string& cafile = "", const std::string& user = "",
                  const std::string& password = "") {
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(mosq_, &Client::OnMessage);
    if (!cafile.empty())
      mosquitto_tls_set(mosq_, cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    connected_ = mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
    mosquitto_subscribe(mosq_, nullptr, (kPrefix + "/#").c_str(), 1);
    mosquitto_loop_start(mosq_);
  }
  ~Client() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  bool connected() const { return connected_; }
  void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
    mosquitto_publish(mosq_, nullptr, (kPrefix + "/" + topic).c_str(),
                      static_cast<int>(payload.size()), payload.data(), 1, retain);
  }
  // Every payload seen on `topic`, in order.
  std::vector<std::string> History(const std::string& topic) {
    std::lock_guard lock(mutex_);
    return history_[topic];
  }
  // Waits for the write result of `tag` carrying `id`.
  Json WaitForResult(const std::string& tag, const Json& id, std::chrono::milliseconds t = 8s) {
    Json found;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, t, [&] {
      for (const auto& p : history_["tag/" + tag + "/set/result"]) {
        const Json j = Json::parse(p, nullptr, false);
        if (j.is_object() && j.value("id", Json()) == id) found = j;
      }
      return !found.is_null();
    });
    return found;
  }
  // Waits up to `timeout` until `done` holds for the last payload per topic
  // (topics under the prefix, without it).
  bool WaitFor(const std::function<bool(const std::map<std::string, std::string>&)>& done,
               std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return done(last_); });
  }
  // Waits for an error record on log about `tag` whose text holds `text`.
  bool WaitForLog(const std::string& tag, const std::string& text) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] {
      for (const auto& j : logs_) {
        if (j.is_object() && j.value("tag", "") == tag &&
            j.value("text", "").find(text) != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }
  std::map<std::string, std::string> Last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* c = static_cast<Client*>(self);
    const std::string topic = std::string(m->topic).substr(kPrefix.size() + 1);
    const std::string payload(static_cast<const char*>(m->payload),
                              static_cast<size_t>(m->payloadlen));
    {
      std::lock_guard lock(c->mutex_);
      c->last_[topic] = payload;
      c->history_[topic].push_back(payload);
      if (topic == "log") c->logs_.push_back(Json::parse(payload, nullptr, false));
    }
    c->cv_.notify_all();
  }
  mosquitto* mosq_ = nullptr;
  bool connected_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> last_;
  std::map<std::string, std::vector<std::string>> history_;
  std::vector<Json> logs_;
};

bool HasValue(const std::map<std::string, std::string>& last, const std::string& tag,
              const Json& value) {
  const auto it = last.find("tag/" + tag);
  if (it == last.end()) return false;
  const Json j = Json::parse(it->second, nullptr, false);
  return j.is_object() && j.contains("value") && j["value"] == value && j.contains("ts");
}

ProcessResult Host(const std::vector<std::string>& args, ProcessOptions options = {}) {
  std::vector<std::string> argv = {kHost};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, options);
}

class MqttGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = dir_.File("demo.dvk");
    const ProcessResult made =
        RunProcess({kProjectTool, "import", kSamples + "/demo_project.json", "-o", project_});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    tags_ = dir_.File("tags.csv");
    ASSERT_TRUE(WriteText(tags_, kTags));
    plcsim::SimulatorOptions options;
    options.stations = {1, 2};
    sim_ = std::make_unique<plcsim::PlcSimulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->CreatePty(dir_.path(), 1, &error)) << error;
    ASSERT_TRUE(sim_->Start());
    ASSERT_TRUE(sim_->SetWord(1, kAreaR, 1, 42));
    ASSERT_TRUE(sim_->SetWord(1, kAreaR, 7, 7));
    ASSERT_TRUE(sim_->SetWord(2, kAreaR, 1, 5));
    ASSERT_TRUE(broker_.Start());
  }
  void TearDown() override {
    if (sim_) sim_->Stop();
  }

  // The gateway runs in the background; the future gives its result.
  std::future<ProcessResult> StartGateway(std::vector<std::string> extra, int kill_after_ms = 0,
                                          const std::string& commands = "") {
    std::vector<std::string> args = {"run",    project_, "--tags",      tags_,
                                     "--json", "--mqtt", broker_.url(), "--mqtt-stats-seconds",
                                     "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessOptions options;
    options.env = {"DRAVIKNET_PORTS=" + dir_.path(), "DRAVIKNET_CONFIG=" + dir_.File("none.conf")};
    options.timeout_ms = 40000;
    options.keep_stdin_open = true;
    options.stdin_text = commands;
    if (kill_after_ms > 0) {
      options.signal_after_ms = kill_after_ms;
      options.signal_number = SIGKILL;
    }
    return std::async(std::launch::async, [args, options] { return Host(args, options); });
  }

  uint16_t Word(int station, int address) {
    uint16_t w = 0;
    EXPECT_TRUE(sim_->GetWord(station, kAreaR, address, &w));
    return w;
  }

  static bool AllRetained(const std::map<std::string, std::string>& last) {
    for (const char* tag : kTagNames) {
      if (last.count(std::string("tag/") + tag) == 0) return false;
    }
    return last.count("station/PLC1/state") != 0 && last.count("station/PLC2/state") != 0 &&
           last.count("status") != 0 && last.at("status") == "online";
  }

  TempDir dir_;
  Broker broker_{dir_};
  std::string project_;
  std::string tags_;
  std::unique_ptr<plcsim::PlcSimulator> sim_;
};

TEST_F(MqttGatewayTest, FreshSubscriberSeesRetainedViewAndAllowedWritesReachThePlc) {
  auto gateway = StartGateway({"--mqtt-writes", "--for", "8"});
  {
    Client first(broker_.port());
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(first.WaitFor([](const auto& last) {
      return AllRetained(last) && HasValue(last, "Counter", 42);
    })) << "no complete view";
  }
  // A subscriber that comes later gets the whole view from the retained store.
  Client fresh(broker_.port());
  ASSERT_TRUE(fresh.WaitFor([](const auto& last) { return AllRetained(last); }, 3s));
  const auto last = fresh.Last();
  EXPECT_TRUE(HasValue(last, "Counter", 42));
  EXPECT_TRUE(HasValue(last, "Setpoint", 7));
  EXPECT_TRUE(HasValue(last, "Counter2", 5));
  const Json state = Json::parse(last.at("station/PLC1/state"));
  EXPECT_EQ(state["state"], "ok");
  EXPECT_GT(state["reads_sent"].get<int>(), 0);
  EXPECT_EQ(state["reads_failed"], 0);

  // Writes: allowed ones reach the PLC; refused ones leave an error record on
  // log naming the tag and the reason, and send nothing.
  const struct {
    const char* tag;
    const char* payload;
    const char* refusal;  // nullptr: the write is taken
  } writes[] = {
      {"Setpoint", "{\"value\": -300}", nullptr},
      {"Counter2", "1234", nullptr},
      {"Label", "\"WXYZ\"", nullptr},
      {"Counter", "5", "read-only"},
      {"Setpoint", "abc", "is not a number"},
      {"Setpoint", "70000", "is outside -32768..32767"},  // would reach the PLC cut
      {"Setpoint", "{\"val\": 1}", "{\"value\": ...}"},
      {"Setpoint", "[1]", "a number or a string"},
      {"Nope", "1", "no tag of that name"},
  };
  for (const auto& w : writes) fresh.Publish(std::string("tag/") + w.tag + "/set", w.payload);
  for (const auto& w : writes) {
    if (w.refusal == nullptr) continue;
    SCOPED_TRACE(w.payload);
    EXPECT_TRUE(fresh.WaitForLog(w.tag, w.refusal));
  }
  ASSERT_TRUE(fresh.WaitFor([](const auto& last) {
    return HasValue(last, "Setpoint", -300) && HasValue(last, "Counter2", 1234) &&
           HasValue(last, "Label", "WXYZ");
  })) << "writes did not come back as values";
  EXPECT_EQ(Word(1, 7), static_cast<uint16_t>(-300));
  EXPECT_EQ(Word(2, 1), 1234);
  EXPECT_EQ(Word(1, 1), 42) << "a read-only tag was written";

  const ProcessResult r = gateway.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fresh.WaitFor([](const auto& last) { return last.at("status") == "offline"; }, 3s));
}

TEST_F(MqttGatewayTest, WritesAreOffByDefaultAndTheWillSaysOfflineAfterSigkill) {
  auto gateway = StartGateway({}, 4000);
  Client client(broker_.port());
  ASSERT_TRUE(client.WaitFor([](const auto& last) { return AllRetained(last); }));
  client.Publish("tag/Setpoint/set", "999");
  const ProcessResult r = gateway.get();
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(client.WaitFor([](const auto& last) { return last.at("status") == "offline"; }, 5s))
      << "no will";
  EXPECT_EQ(Word(1, 7), 7) << "a write was taken without --mqtt-writes";
}

TEST_F(MqttGatewayTest, BrokerRestartGetsEveryValueAndStateAgain) {
  auto gateway = StartGateway({"--for", "14"});
  {
    Client client(broker_.port());
    ASSERT_TRUE(client.WaitFor([](const auto& last) { return AllRetained(last); }));
  }
  broker_.Stop();  // without persistence: every retained message is gone
  ASSERT_TRUE(sim_->SetWord(1, kAreaR, 1, 43));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(broker_.Start());
  Client client(broker_.port());
  ASSERT_TRUE(client.WaitFor(
      [](const auto& last) { return AllRetained(last) && HasValue(last, "Counter", 43); }, 12s))
      << "not republished";
  EXPECT_TRUE(HasValue(client.Last(), "Setpoint", 7)) << "an unchanged value was not republished";
  EXPECT_EQ(gateway.get().exit_code, 0);
}

Json Record(const std::map<std::string, std::string>& last, const std::string& topic) {
  const auto it = last.find(topic);
  return it == last.end() ? Json() : Json::parse(it->second, nullptr, false);
}

std::string StateOf(const std::map<std::string, std::string>& last, const std::string& station) {
  return Record(last, "station/" + station + "/state").value("state", "");
}

// A dashboard's retained set is replayed by the broker at every connect; the
// gateway answers it and writes nothing, at the first start and the next.
TEST_F(MqttGatewayTest, RetainedSetIsNeverWrittenAtStartOrRestart) {
  {
    Client dashboard(broker_.port());
    dashboard.Publish("tag/Setpoint/set", "{\"value\": 999, \"id\": \"r\"}", true);
    ASSERT_TRUE(dashboard.WaitFor([](const auto& l) { return l.count("tag/Setpoint/set") != 0; }));
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Client client(broker_.port());
    auto gateway = StartGateway({"--mqtt-writes", "--for", "3"});
    EXPECT_TRUE(client.WaitForLog("Setpoint", "retained set is never written"));
    const Json result = client.WaitForResult("Setpoint", "r");
    EXPECT_EQ(result.value("ok", true), false) << result;
    EXPECT_EQ(result.value("value", Json()), 999) << result;
    EXPECT_EQ(gateway.get().exit_code, 0);
  }
  EXPECT_EQ(Word(1, 7), 7) << "a retained set reached the PLC";
}

// One result per write, on set/result with the request's id: ok only for the
// PLC's own acknowledgement.
TEST_F(MqttGatewayTest, EachWriteGetsOneResultThatSaysWhetherThePlcAcknowledged) {
  auto gateway = StartGateway({"--mqtt-writes", "--for", "12"}, 0, "disable PLC2\n");
  Client client(broker_.port());
  ASSERT_TRUE(client.WaitFor(
      [](const auto& last) { return AllRetained(last) && StateOf(last, "PLC2") == "disabled"; }));
  const struct {
    const char* tag;
    const char* payload;
    Json id;
    bool plc_error;  // the PLC answers this write with an error reply
    bool ok;
    const char* reason;
  } writes[] = {
      {"Setpoint", "{\"value\": 11, \"id\": \"a\"}", "a", false, true, "acknowledged"},
      {"Setpoint", "{\"value\": 70000, \"id\": 7}", 7, false, false, "outside"},
      {"Label", "{\"value\": \"AB\", \"id\": \"e\"}", "e", true, false, "에러번호[5]"},
      {"Counter2", "{\"value\": 3, \"id\": \"d\"}", "d", false, false, "PLC2 is disabled"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.payload);
    if (w.plc_error) sim_->ScriptWriteFaults({{plcsim::FaultKind::kErrorReply, 5}});
    client.Publish(std::string("tag/") + w.tag + "/set", w.payload);
    const Json result = client.WaitForResult(w.tag, w.id);
    ASSERT_TRUE(result.is_object()) << "no result";
    EXPECT_EQ(result["ok"], w.ok);
    EXPECT_NE(result.value("reason", "").find(w.reason), std::string::npos) << result;
    EXPECT_TRUE(result.contains("ts") && result.contains("value"));
  }
  EXPECT_EQ(Word(1, 7), 11);
  EXPECT_EQ(Word(2, 1), 5) << "a write to a disabled station was sent";
  EXPECT_TRUE(client.WaitFor([](const auto& last) {
    return Record(last, "station/PLC2/state").value("writes_refused", 0) == 1;
  }));
  for (const auto& w : writes) {
    int seen = 0;
    for (const auto& p : client.History(std::string("tag/") + w.tag + "/set/result")) {
      seen += Json::parse(p).value("id", Json()) == w.id ? 1 : 0;
    }
    EXPECT_EQ(seen, 1) << w.payload;
  }
  EXPECT_EQ(gateway.get().exit_code, 0);
}

// Isolated failures leave a station ok; five in a row make it failing and its
// tags stale within a second, with value and ts kept; the first good reply
// makes both good again.
TEST_F(MqttGatewayTest, StationStateAndTagQualityFollowTheHealthRule) {
  auto gateway = StartGateway({"--mqtt-writes", "--for", "22"});
  Client client(broker_.port());
  ASSERT_TRUE(client.WaitFor([](const auto& last) { return AllRetained(last); }));
  const Json before = Record(client.Last(), "tag/Counter2");
  EXPECT_EQ(before.value("quality", ""), "good");
  EXPECT_EQ(before.value("station", ""), "PLC2");

  // Every sixth reply garbled: many failures, never five in a row.
  std::vector<plcsim::FaultAction> one_in_six;
  for (int i = 0; i < 60; ++i)
    one_in_six.push_back({i % 6 == 0 ? plcsim::FaultKind::kBadChecksum : plcsim::FaultKind::kNone});
  sim_->ScriptFaults(one_in_six);
  std::this_thread::sleep_for(6s);
  for (const char* station : {"PLC1", "PLC2"}) {
    for (const auto& p : client.History(std::string("station/") + station + "/state")) {
      EXPECT_EQ(Json::parse(p)["state"], "ok") << station << " flapped: " << p;
    }
  }
  EXPECT_GT(Record(client.Last(), "station/PLC1/state").value("reads_failed", 0), 5)
      << "the isolated failures did not happen";

  sim_->SetFaultRate(plcsim::FaultKind::kBadChecksum, 1.0);  // the line is dead
  ASSERT_TRUE(client.WaitFor([](const auto& l) { return StateOf(l, "PLC2") == "failing"; }, 15s))
      << client.Last()["station/PLC2/state"];
  const auto failed_at = std::chrono::steady_clock::now();
  bool message16 = false;
  for (const auto& p : client.History("log")) {
    message16 = message16 || p.find("스테이션[PLC2]과 통신할 수 없습니다.") != std::string::npos;
  }
  EXPECT_TRUE(message16) << "failing before message 16";
  EXPECT_TRUE(client.WaitFor(
      [](const auto& l) { return Record(l, "tag/Counter2").value("quality", "") == "stale"; }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 1s);
  {
    Client late(broker_.port());  // joins after the station died
    ASSERT_TRUE(late.WaitFor([](const auto& l) { return l.count("tag/Counter2") != 0; }, 3s));
    const Json stale = Record(late.Last(), "tag/Counter2");
    EXPECT_EQ(stale["quality"], "stale");
    EXPECT_EQ(stale["value"], before["value"]);
    EXPECT_EQ(stale["ts"], before["ts"]);
  }
  sim_->SetFaultRate(plcsim::FaultKind::kBadChecksum, 0);
  EXPECT_TRUE(client.WaitFor(
      [](const auto& l) {
        return StateOf(l, "PLC2") == "ok" &&
               Record(l, "tag/Counter2").value("quality", "") == "good";
      },
      10s));
  // The simulator gone with its pseudo-terminal: the port is lost.
  sim_->Stop();
  sim_->ClosePty();
  EXPECT_TRUE(client.WaitFor(
      [](const auto& l) {
        return StateOf(l, "PLC1") == "no_port" &&
               Record(l, "station/PLC1/state").value("port", "") == "lost" &&
               Record(l, "tag/Counter").value("quality", "") == "stale";
      },
      3s))
      << client.Last()["station/PLC1/state"];
  client.Publish("tag/Setpoint/set", "{\"value\": 1, \"id\": \"p\"}");
  const Json refused = client.WaitForResult("Setpoint", "p", 3s);
  EXPECT_EQ(refused.value("ok", true), false) << refused;
  EXPECT_NE(refused.value("reason", "").find("the port is lost"), std::string::npos) << refused;
  EXPECT_EQ(gateway.get().exit_code, 0);
}

// A second gateway on the prefix is refused; --mqtt-takeover replaces the
// first, which stops without hiding the new one's online. The first start
// clears retained topics of tags no longer listed.
TEST_F(MqttGatewayTest, OnePrefixOneGatewayAndLeftoverTagsCleared) {
  Client client(broker_.port());
  client.Publish("tag/Gone", "{\"value\": 1}", true);
  client.Publish("tag/Gone/quality", "good", true);
  ASSERT_TRUE(client.WaitFor([](const auto& l) { return l.count("tag/Gone/quality") != 0; }));
  auto first = StartGateway({"--for", "20", "--mqtt-payload", "plain"});
  ASSERT_TRUE(client.WaitFor([](const auto& l) {
    return AllRetained(l) && l.count("tag/Counter/quality") != 0 && l.at("tag/Gone").empty() &&
           l.at("tag/Gone/quality").empty();
  })) << "leftovers kept or no plain quality";
  EXPECT_EQ(client.Last().at("tag/Counter/quality"), "good");
  EXPECT_EQ(client.Last().at("tag/Counter"), "42");

  const ProcessResult second = StartGateway({"--for", "5"}).get();
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_NE(second.err.find("another gateway is online on the topic prefix " + kPrefix),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out.find("running:"), std::string::npos) << "the line was started";

  auto third = StartGateway({"--for", "4", "--mqtt-takeover"});
  const ProcessResult replaced = first.get();
  EXPECT_EQ(replaced.exit_code, 2);
  EXPECT_NE(replaced.err.find("took over the topic prefix " + kPrefix), std::string::npos)
      << replaced.err;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(client.Last().at("status"), "online") << "the replaced gateway hid the new one";
  EXPECT_EQ(third.get().exit_code, 0);
}

// After an outage the gateway is back within the back-off cap of the broker's
// return (here 2 s; 4 s by default).
TEST_F(MqttGatewayTest, ReconnectsWithinTheBackOffCapAfterAnOutage) {
  auto gateway = StartGateway({"--for", "16", "--mqtt-reconnect-max-seconds", "2"});
  {
    Client client(broker_.port());
    ASSERT_TRUE(client.WaitFor([](const auto& last) { return AllRetained(last); }));
  }
  broker_.Stop();
  std::this_thread::sleep_for(6s);  // long enough for the back-off to reach its cap
  ASSERT_TRUE(broker_.Start());
  const auto back = std::chrono::steady_clock::now();
  Client client(broker_.port());
  ASSERT_TRUE(client.WaitFor(
      [](const auto& l) { return l.count("status") && l.at("status") == "online"; }, 6s));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 3500ms);
  EXPECT_EQ(gateway.get().exit_code, 0);
}

// TLS with the broker's certificate checked against --mqtt-cafile, and a user
// whose password comes from a file or from the environment; a wrong password
// is refused by the broker and said once on the output.
TEST(MqttGatewayTlsTest, ConnectsOverTlsWithPasswordFromFileOrEnvironment) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the broker drops root for its own user
  const auto openssl = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {OPENSSL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv).exit_code == 0;
  };
  ASSERT_TRUE(
      openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("ca.key"),
               "-out", dir.File("ca.pem"), "-days", "1", "-subj", "/CN=test-ca"}));
  ASSERT_TRUE(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("server.key"),
                       "-out", dir.File("server.csr"), "-subj", "/CN=127.0.0.1"}));
  ASSERT_TRUE(WriteText(dir.File("ext.cnf"), "subjectAltName=IP:127.0.0.1\n"));
  ASSERT_TRUE(openssl({"x509", "-req", "-in", dir.File("server.csr"), "-CA", dir.File("ca.pem"),
                       "-CAkey", dir.File("ca.key"), "-CAcreateserial", "-out",
                       dir.File("server.pem"), "-days", "1", "-extfile", dir.File("ext.cnf")}));
  ::chmod(dir.File("server.key").c_str(), 0644);
  ASSERT_EQ(RunProcess({MOSQUITTO_PASSWD_BIN, "-c", "-b", dir.File("passwd"), "line1", "s3cret"})
                .exit_code,
            0);
  ::chmod(dir.File("passwd").c_str(), 0644);
  Broker broker(dir, "allow_anonymous false\npassword_file " + dir.File("passwd") + "\ncafile " +
                         dir.File("ca.pem") + "\ncertfile " + dir.File("server.pem") +
                         "\nkeyfile " + dir.File("server.key") + "\n");
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(WriteText(dir.File("password"), "s3cret\n"));

  const std::string project = dir.File("demo.dvk");
  ASSERT_EQ(RunProcess({kProjectTool, "import", kSamples + "/demo_project.json", "-o", project})
                .exit_code,
            0);
  const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.port());
  const std::vector<std::string> base = {
      "run",         project, "--for", "2", "--mqtt", url, "--mqtt-cafile", dir.File("ca.pem"),
      "--mqtt-user", "line1"};
  const struct {
    std::vector<std::string> args;
    std::string env;
    bool accepted;
  } cases[] = {
      {{"--mqtt-password-file", dir.File("password")}, "", true},
      {{}, "DRAVIKNET_MQTT_PASSWORD=s3cret", true},
      {{}, "DRAVIKNET_MQTT_PASSWORD=wrong", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    Client client(broker.port(), dir.File("ca.pem"), "line1", "s3cret");
    ASSERT_TRUE(client.connected());
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessOptions options;
    options.env = {"DRAVIKNET_PORTS=" + dir.path(), "DRAVIKNET_CONFIG=" + dir.File("none.conf")};
    if (!c.env.empty()) options.env.push_back(c.env);
    // No COM1 in the ports folder: the line runs without its port, and its
    // messages go out with the status.
    const ProcessResult r = Host(args, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.accepted) {
      EXPECT_TRUE(client.WaitFor(
          [](const auto& last) {
            return last.count("log") != 0 && last.count("status") != 0 &&
                   last.at("status") == "offline";
          },
          5s))
          << r.out;
    } else {
      EXPECT_NE(r.out.find("refused the connection: Connection Refused: not authorised;"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(client.Last().count("log"), 0u) << "published without being let in";
    }
  }
}

TEST(MqttGatewayOptionsTest, NamesAndOptionsThatCantWorkAreRefusedAtStart) {
  TempDir dir;
  const std::string project = dir.File("demo.dvk");
  ASSERT_EQ(RunProcess({kProjectTool, "import", kSamples + "/demo_project.json", "-o", project})
                .exit_code,
            0);
  const struct {
    std::string tag;  // one tag of that name in the list, or "" for the args only
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"a/b", {}, "tag \"a/b\" cannot be an MQTT topic level: it holds '/'"},
      {"Lvl+", {}, "tag \"Lvl+\" cannot be an MQTT topic level: it holds '+'"},
      {"all#", {}, "tag \"all#\" cannot be an MQTT topic level: it holds '#'"},
      {"", {"--mqtt-prefix", "plant/+/x"}, "the topic prefix \"plant/+/x\" is not a topic"},
      {"", {"--mqtt-password", "hunter2"}, "never taken from the command line"},
      {"", {"--mqtt-password=hunter2"}, "use --mqtt-user NAME with --mqtt-password-file"},
      {"", {"--mqtt", "mqtt://line1:hunter2@broker"}, "holds a user name or password"},
      {"", {"--mqtt-pass=hunter2"}, "unknown option --mqtt-pass=..."},
      {"",
       {"--mqtt", "mqtts://127.0.0.1:1", "--mqtt-cert", "c.pem", "--mqtt-key", "k.pem"},
       "system's certificates were used"},
      {"", {"--mqtt-reconnect-max-seconds", "0"}, "needs a whole number of seconds 1..3600"},
      {"Tab\tName", {}, "it holds a control character (0x09, a tab)"},
      {"", {"--mqtt-cafile", "ca.pem"}, "need an mqtts:// broker URL"},
      {"", {"--mqtt-payload", "xml"}, "--mqtt-payload needs json or plain"},
      {"", {"--mqtt", "http://broker"}, "must start with mqtt:// or mqtts://"},
      {"", {"--mqtt", "mqtt://broker:70000"}, "port \"70000\" is not a number 1..65535"},
      {"", {"--mqtt", "mqtt://:1883"}, "needs a host name"},
      {"", {"--sparkplug", "Pl+nt"}, "group id \"Pl+nt\" cannot be a Sparkplug topic level"},
      {"", {"--sparkplug", "P", "--mqtt-prefix", "x"}, "have no meaning with --sparkplug"},
      {"", {"--sparkplug-host", "SCADA"}, "need --sparkplug GROUP_ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string tags = dir.File("tags.csv");
    ASSERT_TRUE(WriteText(tags, "name,device,address,type\n" + (c.tag.empty() ? "T" : c.tag) +
                                    ",DVK.PLC1,R1,int16\n"));
    std::vector<std::string> args = {"run",   project, "--tags", tags,
                                     "--for", "1",     "--mqtt", "mqtt://127.0.0.1:1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessOptions options;
    options.env = {"DRAVIKNET_PORTS=" + dir.path(), "DRAVIKNET_CONFIG=" + dir.File("none.conf")};
    options.timeout_ms = 10000;
    const ProcessResult r = Host(args, options);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("running:"), std::string::npos) << "the line was started";
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << "a secret was echoed";
  }
  const ProcessResult r = Host({"run", project, "--mqtt-writes"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("need --mqtt URL"), std::string::npos) << r.err;
}

// Sparkplug B (--sparkplug): a recorder subscribed to spBv1.0/# before the
// gateway starts keeps every message in arrival order; Python's protobuf,
// with sparkplug_b.proto compiled by protoc in the test's folder, decodes
// them and encodes the host's commands, independently of the gateway's
// protobuf-c code.
class SparkplugRecorder {
 public:
  SparkplugRecorder(int port, std::string folder) : folder_(std::move(folder)) {
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(mosq_, &SparkplugRecorder::OnMessage);
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* r = static_cast<SparkplugRecorder*>(self);
      std::lock_guard lock(r->mutex_);
      r->subscribed_ = true;
      r->cv_.notify_all();
    });
    mosquitto_connect(mosq_, "127.0.0.1", port, 30);
    mosquitto_subscribe(mosq_, nullptr, "spBv1.0/#", 1);
    mosquitto_loop_start(mosq_);
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [this] { return subscribed_; });
  }
  ~SparkplugRecorder() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  // A host's message: `metrics` encoded by the Python side, or a bare text.
  void Publish(const std::string& topic, const Json& metrics, bool retain = false) {
    const std::string bytes = metrics.is_string() ? metrics.get<std::string>() : Encode(metrics);
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(bytes.size()), bytes.data(),
                      1, retain);
  }
  // Every message so far, decoded (the new ones by one run of the decoder).
  std::vector<Json> Decoded() {
    std::string input;
    {
      std::lock_guard lock(mutex_);
      for (size_t i = decoded_.size(); i < raw_.size(); ++i) input += raw_[i] + "\n";
    }
    if (!input.empty()) {
      for (const auto& line : Python({}, input)) decoded_.push_back(Json::parse(line));
    }
    return decoded_;
  }
  bool WaitFor(const std::function<bool(const std::vector<Json>&)>& done,
               std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(Decoded())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

 private:
  std::vector<std::string> Python(const std::vector<std::string>& args, const std::string& in) {
    std::vector<std::string> argv = {PYTHON3_BIN, SPARKPLUG_DECODER};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = {"PYTHONPATH=" + folder_};
    options.stdin_text = in;
    const ProcessResult r = RunProcess(argv, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(r.out.substr(at, end - at));
    }
    return lines;
  }
  std::string Encode(const Json& metrics) {
    const auto hex = Python({"--encode"}, Json{{"metrics", metrics}}.dump() + "\n");
    std::string bytes;
    for (size_t i = 0; !hex.empty() && i + 1 < hex[0].size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex[0].substr(i, 2), nullptr, 16)));
    }
    return bytes;
  }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* r = static_cast<SparkplugRecorder*>(self);
    static const char kHex[] = "0123456789abcdef";
    std::string line = std::string(m->topic) + (m->retain ? " 1 " : " 0 ");
    for (int i = 0; i < m->payloadlen; ++i) {
      const auto b = static_cast<const uint8_t*>(m->payload)[i];
      line += kHex[b >> 4];
      line += kHex[b & 15];
    }
    if (m->payloadlen == 0) line += "00";  // an empty payload decodes as one
    std::lock_guard lock(r->mutex_);
    r->raw_.push_back(line);
  }
  const std::string folder_;
  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;  // guards raw_ and subscribed_ against libmosquitto's thread
  std::condition_variable cv_;
  bool subscribed_ = false;
  std::vector<std::string> raw_;
  std::vector<Json> decoded_;  // the test thread only
};

const std::string kNode = "spBv1.0/Plant/";

// The messages of one type (and device) in arrival order.
std::vector<Json> OfType(const std::vector<Json>& all, const std::string& type,
                         const std::string& device = "") {
  std::vector<Json> out;
  for (const auto& m : all) {
    if (m.value("type", "") == type && (device.empty() || m["device"] == device)) out.push_back(m);
  }
  return out;
}

// The node's messages that carry seq, from the last NBIRTH on (the host's
// commands and the deaths left out).
std::vector<Json> Session(const std::vector<Json>& all) {
  std::vector<Json> out;
  for (const auto& m : all) {
    const std::string type = m.value("type", "");
    if (type == "NBIRTH") out.clear();
    if (type == "NBIRTH" || type == "DBIRTH" || type == "DDEATH" || type == "NDATA" ||
        type == "DDATA") {
      out.push_back(m);
    }
  }
  return out;
}

bool SeqRunsOn(const std::vector<Json>& session) {
  for (size_t i = 0; i < session.size(); ++i) {
    if (session[i]["seq"] != static_cast<int>(i % 256)) return false;
  }
  return !session.empty();
}

Json MetricValue(const Json& message, const std::string& name) {
  for (const auto& m : message["metrics"]) {
    if (m["name"] == name) return m;
  }
  return nullptr;
}

bool LogSays(const std::vector<Json>& all, const std::string& text) {
  for (const auto& m : OfType(all, "NDATA")) {
    for (const auto& metric : m["metrics"]) {
      if (metric["alias"] == 6 && metric["value"].is_string() &&
          metric["value"].get<std::string>().find(text) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

class SparkplugGatewayTest : public MqttGatewayTest {
 protected:
  void SetUp() override {
    MqttGatewayTest::SetUp();
    ASSERT_EQ(RunProcess({PROTOC_BIN, "--python_out=" + dir_.path(), "-I", SPARKPLUG_PROTO_DIR,
                          "sparkplug_b.proto"})
                  .exit_code,
              0);
  }
};

TEST_F(SparkplugGatewayTest, BirthsAliasesCommandsRebirthAndSeqWrap) {
  SparkplugRecorder rec(broker_.port(), dir_.path());
  // Waiting on the broker from before: a retained command is never written.
  rec.Publish(kNode + "DCMD/demo/PLC1",
              Json::array({{{"name", "Label"}, {"datatype", 12}, {"value", "ZZZZ"}}}), true);
  auto gateway = StartGateway({"--sparkplug", "Plant", "--mqtt-writes", "--for", "25"});
  ASSERT_TRUE(rec.WaitFor([](const auto& all) {
    return !OfType(all, "DBIRTH", "PLC1").empty() && !OfType(all, "DBIRTH", "PLC2").empty();
  }));
  auto all = Session(rec.Decoded());
  ASSERT_EQ(all[0]["type"], "NBIRTH");  // the node is born before its devices
  EXPECT_EQ(all[0]["seq"], 0);
  EXPECT_EQ(MetricValue(all[0], "bdSeq")["value"], 0);
  EXPECT_EQ(MetricValue(all[0], "Node Control/Rebirth")["datatype"], 11);
  EXPECT_EQ(all[1]["type"], "DBIRTH");
  EXPECT_EQ(all[2]["type"], "DBIRTH");
  std::map<std::string, int> alias;  // tag name -> alias, from the births
  std::set<int> aliases;
  for (const auto& birth :
       {all[0], OfType(all, "DBIRTH", "PLC1")[0], OfType(all, "DBIRTH", "PLC2")[0]}) {
    for (const auto& m : birth["metrics"]) {
      if (m["alias"].is_null()) continue;
      alias[m["name"]] = m["alias"];
      EXPECT_TRUE(aliases.insert(m["alias"].get<int>()).second) << "alias used twice: " << m;
    }
  }
  const struct {
    const char* device;
    const char* tag;
    int datatype;
    Json value;
  } births[] = {{"PLC1", "Counter", 6, 42}, {"PLC1", "Setpoint", 2, 7}, {"PLC2", "Counter2", 6, 5}};
  for (const auto& b : births) {
    const Json m = MetricValue(OfType(all, "DBIRTH", b.device)[0], b.tag);
    EXPECT_EQ(m["datatype"], b.datatype) << m;
    EXPECT_EQ(m["value"], b.value) << m;
    EXPECT_EQ(m["quality"], 192) << m;
  }
  EXPECT_EQ(MetricValue(OfType(all, "DBIRTH", "PLC1")[0], "Label")["datatype"], 12);

  // Commands: allowed ones reach the PLC, by name or by alias; refused ones
  // are answered on the node's Line/Log and send nothing.
  const struct {
    const char* device;
    Json metric;
    const char* refusal;  // nullptr: written
  } commands[] = {
      {"PLC1", {{"name", "Setpoint"}, {"datatype", 2}, {"value", -300}}, nullptr},
      {"PLC2", {{"alias", alias["Counter2"]}, {"datatype", 6}, {"value", 1234}}, nullptr},
      {"PLC1", {{"name", "Counter"}, {"datatype", 6}, {"value", 5}}, "read-only"},
      {"PLC1", {{"name", "Setpoint"}, {"datatype", 3}, {"value", 70000}}, "outside -32768..32767"},
      {"PLC2", {{"name", "Setpoint"}, {"datatype", 2}, {"value", 1}}, "no metric of that"},
  };
  for (const auto& c : commands)
    rec.Publish(kNode + "DCMD/demo/" + c.device, Json::array({c.metric}));
  for (const auto& c : commands) {
    if (c.refusal != nullptr) {
      EXPECT_TRUE(rec.WaitFor([&](const auto& all) { return LogSays(all, c.refusal); }, 5s))
          << c.refusal;
    }
  }
  // The new values come back in DDATA by alias alone.
  ASSERT_TRUE(rec.WaitFor([&](const auto& all) {
    int seen = 0;
    for (const auto& m : OfType(all, "DDATA")) {
      for (const auto& metric : m["metrics"]) {
        seen |= (metric["alias"] == alias["Setpoint"] && metric["value"] == -300) ? 1 : 0;
        seen |= (metric["alias"] == alias["Counter2"] && metric["value"] == 1234) ? 2 : 0;
      }
    }
    return seen == 3;
  })) << "the writes did not come back as DDATA";
  for (const auto& m : OfType(rec.Decoded(), "DDATA")) {
    for (const auto& metric : m["metrics"]) EXPECT_TRUE(metric["name"].is_null()) << metric;
  }
  EXPECT_EQ(Word(1, 7), static_cast<uint16_t>(-300));  // 70000 was not sent cut to 4464
  EXPECT_EQ(Word(2, 1), 1234);
  EXPECT_EQ(Word(1, 5), 0) << "a retained command was written";

  // A rebirth asked in NCMD: the node and its devices again, bdSeq as before.
  rec.Publish(kNode + "NCMD/demo",
              Json::array({{{"name", "Node Control/Rebirth"}, {"datatype", 11}, {"value", true}}}));
  ASSERT_TRUE(rec.WaitFor([](const auto& all) {
    const auto session = Session(all);
    return OfType(all, "NBIRTH").size() == 2 && session.size() >= 3;
  }));
  auto session = Session(rec.Decoded());
  EXPECT_EQ(MetricValue(session[0], "bdSeq")["value"], 0);
  EXPECT_EQ(session[1]["type"], "DBIRTH");
  EXPECT_EQ(session[2]["type"], "DBIRTH");

  // seq wraps past 255: every refused command is one NDATA with its log line.
  const Json refused = Json::array({{{"name", "Counter"}, {"datatype", 6}, {"value", 9}}});
  for (int i = 0; i < 2000 && Session(rec.Decoded()).size() < 300; ++i) {
    for (int k = 0; k < 20; ++k) {
      rec.Publish(kNode + "DCMD/demo/PLC1", refused);
      std::this_thread::sleep_for(3ms);
    }
  }
  session = Session(rec.Decoded());
  EXPECT_GE(session.size(), 300u);
  EXPECT_TRUE(SeqRunsOn(session)) << "seq does not run 0..255 and on";
  EXPECT_EQ(Word(1, 1), 42) << "a read-only tag was written";

  const ProcessResult r = gateway.get();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("a retained command is never written"), std::string::npos);
  ASSERT_TRUE(rec.WaitFor([](const auto& all) { return all.back()["type"] == "NDEATH"; }, 3s));
  EXPECT_EQ(MetricValue(rec.Decoded().back(), "bdSeq")["value"], 0);
}

TEST_F(SparkplugGatewayTest, WaitsForPrimaryHostDeviceDeathAndBirthWillAfterSigkill) {
  // Demoted after one silent poll, probed every second: a quick DDEATH and DBIRTH.
  ASSERT_TRUE(WriteText(dir_.File("none.conf"),
                        "[COM1]\ndemote_after = 1\ndemote_seconds = 1\nprobe_timeout_ms = 200\n"));
  auto rec = std::make_unique<SparkplugRecorder>(broker_.port(), dir_.path());
  auto gateway = StartGateway({"--sparkplug", "Plant", "--sparkplug-host", "SCADA"}, 22000);
  const auto state = [&](bool online) {
    rec->Publish("spBv1.0/STATE/SCADA",
                 Json{{"online", online},
                      {"timestamp", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()}}
                     .dump(),
                 true);
  };
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(rec->Decoded().empty()) << "published before the primary host was online";
  state(true);
  ASSERT_TRUE(rec->WaitFor([](const auto& all) { return OfType(all, "DBIRTH").size() == 2; }));

  sim_->SetStationOff(1, true);
  ASSERT_TRUE(rec->WaitFor([](const auto& all) { return !OfType(all, "DDEATH", "PLC1").empty(); }))
      << "no DDEATH for a silent station";
  sim_->SetStationOff(1, false);
  ASSERT_TRUE(rec->WaitFor([](const auto& all) {
    return OfType(all, "DBIRTH", "PLC1").size() == 2;
  })) << "no DBIRTH when it answered again";
  EXPECT_TRUE(SeqRunsOn(Session(rec->Decoded())));

  state(false);  // the host goes away, then comes back: the node is born again
  std::this_thread::sleep_for(300ms);
  state(true);
  ASSERT_TRUE(rec->WaitFor([](const auto& all) { return OfType(all, "NBIRTH").size() == 2; }));

  // A new session after a broker restart: the next bdSeq, in the NBIRTH and
  // in the will the broker sends after SIGKILL.
  broker_.Stop();
  ASSERT_TRUE(broker_.Start());
  rec = std::make_unique<SparkplugRecorder>(broker_.port(), dir_.path());
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(OfType(rec->Decoded(), "NBIRTH").empty()) << "born again before the host's STATE";
  state(true);
  ASSERT_TRUE(rec->WaitFor([](const auto& all) { return !OfType(all, "NBIRTH").empty(); }));
  const Json bdseq = MetricValue(OfType(rec->Decoded(), "NBIRTH")[0], "bdSeq")["value"];
  EXPECT_EQ(bdseq, 1);
  EXPECT_EQ(gateway.get().signal, SIGKILL);
  ASSERT_TRUE(rec->WaitFor([](const auto& all) { return !OfType(all, "NDEATH").empty(); }, 5s));
  EXPECT_EQ(MetricValue(OfType(rec->Decoded(), "NDEATH")[0], "bdSeq")["value"], bdseq);
}

}  // namespace
}  // namespace dravik::test
