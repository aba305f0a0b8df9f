// dravik-host --mqtt against a real mosquitto broker that each test starts on
// a free port with its own configuration in a private folder, the PLC
// simulator on a pseudo-terminal, and a libmosquitto client standing for a
// SCADA subscriber: retained values and states, writes through set (allowed,
// off by default, refused for read-only tags and bad payloads, never from a
// retained message) and their results, quality and station states along the
// health rule, one gateway per prefix, the will after SIGKILL, broker
// restarts and outages, and names, options and secrets refused at start.
#include "gateway/mqtt/mqtt_bridge.h"
#include "tests/tools_host/mqtt_gateway_fixture.h"

namespace dravik::test {
namespace {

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
      {"Setpoint", "abc", "is not a decimal number"},
      {"Setpoint", "70000", "is outside -32768..32767"},  // would reach the PLC cut
      {"Setpoint", "{\"val\": 1}", "{\"value\": ...}"},
      {"Setpoint", "[1]", "a number, true, false or a string"},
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

// A historian: a subscriber whose session (clean_session false) and queue
// the broker keeps across its restart, so it misses nothing published.
class Historian {
 public:
  explicit Historian(int port) {
    mosq_ = mosquitto_new("historian", false, this);
    mosquitto_message_callback_set(mosq_, &Historian::OnMessage);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    connected_ = mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
    mosquitto_subscribe(mosq_, nullptr, (kPrefix + "/tag/Counter").c_str(), 1);
    mosquitto_loop_start(mosq_);
  }
  ~Historian() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  bool connected() const { return connected_; }
  // The records of tag/Counter, in arrival order, once `done` holds.
  std::vector<Json> WaitFor(const std::function<bool(const std::vector<Json>&)>& done) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 15s, [&] { return done(records_); });
    return records_;
  }

 private:
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* h = static_cast<Historian*>(self);
    {
      std::lock_guard lock(h->mutex_);
      h->records_.push_back(Json::parse(
          std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
          nullptr, false));
    }
    h->cv_.notify_all();
  }
  mosquitto* mosq_ = nullptr;
  bool connected_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> records_;
};

// The values in order, each run of the same value once (a retained value
// published again after a reconnect is no new change).
std::vector<Json> Changes(const std::vector<Json>& values) {
  std::vector<Json> changes;
  for (const Json& v : values) {
    if (changes.empty() || changes.back() != v) changes.push_back(v);
  }
  return changes;
}

// Counter's values as dravik-host delivered them, from its JSON output.
std::vector<Json> DeliveredCounter(const std::string& out) {
  std::vector<Json> delivered;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const Json j = Json::parse(out.substr(at, end - at), nullptr, false);
    if (j.is_object() && j.value("kind", "") == "value" && j.value("tag", "") == "Counter") {
      delivered.push_back(j["value"]);
    }
  }
  return delivered;
}

class MqttOutageTest : public MqttGatewayTest {
 protected:
  // A broker that keeps the historian's queue across its own restart.
  void SetUp() override {
    MqttGatewayTest::SetUp();
    broker_.Stop();
    ASSERT_TRUE(WriteText(dir_.File("mosquitto.conf"),
                          "listener " + std::to_string(broker_.port()) +
                              " 127.0.0.1\nallow_anonymous true\nuser root\npersistence true\n"
                              "persistence_location " +
                              dir_.path() + "/\n"));
    ASSERT_TRUE(broker_.Start());
    historian_ = std::make_unique<Historian>(broker_.port());
    ASSERT_TRUE(historian_->connected());
  }
  // `count` new values of Counter, 300 ms apart.
  void Change(int count) {
    for (int i = 0; i < count; ++i, ++next_) {
      ASSERT_TRUE(sim_->SetWord(1, kAreaR, 1, next_));
      std::this_thread::sleep_for(300ms);
    }
  }
  // What the historian got of Counter once it has `delivered`: every change
  // in order, at least `buffered` of them marked so, the last one retained.
  void ExpectAllArrived(const std::vector<Json>& delivered, int buffered) {
    const std::vector<Json> records = historian_->WaitFor([&](const auto& all) {
      std::vector<Json> values;
      for (const Json& j : all) values.push_back(j.value("value", Json()));
      return Changes(values).size() >= delivered.size();
    });
    std::vector<Json> values;
    int marked = 0;
    for (const Json& j : records) {
      values.push_back(j.value("value", Json()));
      if (j.value("buffered", false)) {
        ++marked;
        EXPECT_TRUE(j["ts"].is_number()) << j;
      }
    }
    EXPECT_EQ(Changes(values), delivered) << "changes lost or out of order";
    EXPECT_GE(marked, buffered) << "the outage's changes were not kept";
    EXPECT_EQ(values.back(), delivered.back());
  }
  std::unique_ptr<Historian> historian_;
  uint16_t next_ = 100;
};

// Every change the driver delivered reaches a historian, in order, through a
// broker outage: those of the outage afterwards, not retained and marked
// "buffered", and the retained value ends as the newest.
TEST_F(MqttOutageTest, EveryChangeArrivesInOrderThroughABrokerOutage) {
  auto gateway = StartGateway({"--for", "16"});
  historian_->WaitFor([](const auto& r) { return !r.empty(); });
  Change(4);
  broker_.Stop();
  Change(10);
  ASSERT_TRUE(broker_.Start());
  Change(4);
  const ProcessResult r = gateway.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<Json> delivered = DeliveredCounter(r.out);
  ASSERT_GE(delivered.size(), 15u) << r.out;
  ExpectAllArrived(delivered, 5);
}

// With --state-dir the outage's changes are on the disk within a second: a
// gateway killed during the outage loses none of them, and the next start
// sends them first.
TEST_F(MqttOutageTest, ChangesOnDiskSurviveAKillAndGoOutAfterTheRestart) {
  const std::string state = dir_.File("state");
  auto first = StartGateway({"--state-dir", state, "--for", "30"});
  historian_->WaitFor([](const auto& r) { return !r.empty(); });
  Change(4);
  broker_.Stop();
  Change(10);
  std::this_thread::sleep_for(1500ms);  // the last of them stored
  for (int pid : FindProcesses({"dravik-host", project_, state})) ::kill(pid, SIGKILL);
  const ProcessResult killed = first.get();
  EXPECT_EQ(killed.signal, SIGKILL);
  const std::vector<Json> delivered = DeliveredCounter(killed.out);
  ASSERT_GE(delivered.size(), 14u) << killed.out;
  EXPECT_TRUE(PathExists(state + "/mqtt-buffer.sqlite"));

  ASSERT_TRUE(broker_.Start());
  auto second = StartGateway({"--state-dir", state, "--for", "6"});
  ExpectAllArrived(delivered, 10);
  const ProcessResult r = second.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("changes of an earlier run wait in"), std::string::npos) << r.out;
}

// A disk buffer that cannot grow (a full disk; here a file size limit on the
// gateway, just above SQLite's 32 KB shared-memory index): one line says so,
// and every change still arrives once the broker is back, none twice.
TEST_F(MqttOutageTest, ADiskBufferThatCannotGrowIsSaidOnceAndNothingIsLost) {
  auto gateway = StartGateway({"--state-dir", dir_.File("state"), "--for", "20"}, 0, "",
                              {"/usr/bin/prlimit", "--fsize=32768"});
  historian_->WaitFor([](const auto& r) { return !r.empty(); });
  Change(2);
  broker_.Stop();
  Change(24);  // a commit a second: the write-ahead log outgrows the limit
  ASSERT_TRUE(broker_.Start());
  Change(4);
  const ProcessResult r = gateway.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const size_t first = r.out.find("cannot write the disk buffer");
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("cannot write the disk buffer", first + 1), std::string::npos) << r.out;
  ExpectAllArrived(DeliveredCounter(r.out), 5);
}

Json Record(const std::map<std::string, std::string>& last, const std::string& topic) {
  const auto it = last.find(topic);
  return it == last.end() ? Json() : Json::parse(it->second, nullptr, false);
}

std::string StateOf(const std::map<std::string, std::string>& last, const std::string& station) {
  return Record(last, "station/" + station + "/state").value("state", "");
}

// A dashboard's retained set is replayed by the broker at every connect; the
// gateway answers it and writes nothing, at the first start (on MQTT 3.1.1,
// which says what it cannot see) and the next. On MQTT 5 a set published
// retained while the gateway runs is refused too.
TEST_F(MqttGatewayTest, RetainedSetIsNeverWrittenAtStartOrRestart) {
  {
    Client dashboard(broker_.port());
    dashboard.Publish("tag/Setpoint/set", "{\"value\": 999, \"id\": \"r\"}", true);
    ASSERT_TRUE(dashboard.WaitFor([](const auto& l) { return l.count("tag/Setpoint/set") != 0; }));
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Client client(broker_.port());
    auto gateway = run == 0
                       ? StartGateway({"--mqtt-writes", "--for", "3", "--mqtt-version", "3.1.1"})
                       : StartGateway({"--mqtt-writes", "--for", "4"});
    EXPECT_TRUE(client.WaitForLog("Setpoint", "retained set is never written"));
    const Json result = client.WaitForResult("Setpoint", "r");
    EXPECT_EQ(result.value("ok", true), false) << result;
    EXPECT_EQ(result.value("value", Json()), 999) << result;
    if (run == 1) {
      client.Publish("tag/Setpoint/set", "{\"value\": 555, \"id\": \"live\"}", true);
      const Json live = client.WaitForResult("Setpoint", "live");
      EXPECT_EQ(live.value("ok", true), false) << live;
      EXPECT_NE(live.value("reason", "").find("retained"), std::string::npos) << live;
    }
    const ProcessResult r = gateway.get();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find("MQTT 3.1.1: the broker clears the retain flag") != std::string::npos,
              run == 0)
        << r.out;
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
      {"Setpoint", "{\"value\": 1, \"value\": 2, \"id\": \"t\"}", "t", false, false, "twice"},
      {"Setpoint", "{\"value\": \"0x10\", \"id\": \"h\"}", "h", false, false, "not a decimal"},
  };
  // An empty message clears a retained set: no request, so no result.
  client.Publish("tag/Setpoint/set", "");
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
  EXPECT_EQ(client.History("tag/Setpoint/set/result").size(), 4u) << "an empty set was answered";
  EXPECT_EQ(gateway.get().exit_code, 0);
}

// Isolated failures leave a station ok; five in a row make it failing and its
// tags stale within a second, with value and ts kept; the first good reply
// makes both good again.
// A line that goes silent as a whole: every tag is stale within 10 s, long
// before its station's fifth failure (the stations share the poll rounds, so
// PLC2 sees only a few), also for a subscriber that joins late; each is good
// again at the first good reads.
TEST_F(MqttGatewayTest, ASilentLineTurnsEveryTagStaleWithinTenSeconds) {
  auto gateway = StartGateway({"--for", "30"});
  Client client(broker_.port());
  const auto all = [](const std::string& quality) {
    return [quality](const auto& last) {
      for (const char* tag : kTagNames) {
        const Json r = Record(last, std::string("tag/") + tag);
        if (!r.is_object() || r.value("quality", "") != quality) return false;
      }
      return true;
    };
  };
  ASSERT_TRUE(client.WaitFor(all("good"), 10s));
  sim_->SetStationOff(1, true);
  sim_->SetStationOff(2, true);
  const auto silent_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.WaitFor(all("stale"), 12s));
  EXPECT_LT(std::chrono::steady_clock::now() - silent_at, 10s);
  {
    Client late(broker_.port());
    EXPECT_TRUE(late.WaitFor(all("stale"), 3s)) << "a late subscriber saw a good value";
  }
  sim_->SetStationOff(1, false);
  sim_->SetStationOff(2, false);
  EXPECT_TRUE(client.WaitFor(all("good"), 10s));
  EXPECT_EQ(gateway.get().exit_code, 0);
}

// A tag's quality follows its own block: one block of PLC1 refused on every
// read turns its tag stale while the station, answering its other block, stays
// ok and that block's tag never leaves good. A write-only tag is neither.
TEST_F(MqttGatewayTest, QualityFollowsTheTagsOwnBlock) {
  ASSERT_TRUE(WriteText(tags_, kTags + "Lamp,DVK.PLC1,C5,bit,0,rw\n"
                                       "Pulse,DVK.PLC1,R8,int-write,2,rw\n"));
  constexpr int kAreaC = 4;
  auto gateway = StartGateway({"--for", "20"});
  Client client(broker_.port());
  const auto quality = [](const std::string& tag) {
    return [tag](const auto& l) {
      const Json r = Record(l, "tag/" + tag);
      return r.is_object() ? r.value("quality", "") : "";
    };
  };
  ASSERT_TRUE(client.WaitFor([&](const auto& l) { return quality("Lamp")(l) == "good"; }, 10s));
  EXPECT_TRUE(client.WaitFor([&](const auto& l) { return quality("Pulse")(l) == "write_only"; }));

  ASSERT_TRUE(sim_->SetFaultTarget(plcsim::FaultKind::kErrorReply, kAreaC, 1));
  sim_->SetFaultRate(plcsim::FaultKind::kErrorReply, 1.0);
  EXPECT_TRUE(client.WaitFor([&](const auto& l) { return quality("Lamp")(l) == "stale"; }, 3s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(StateOf(client.Last(), "PLC1"), "ok");
  sim_->SetFaultRate(plcsim::FaultKind::kErrorReply, 0);
  EXPECT_TRUE(client.WaitFor([&](const auto& l) { return quality("Lamp")(l) == "good"; }, 3s));

  bool was_good = false;  // before its first read a tag is stale
  for (const auto& p : client.History("tag/Counter")) {
    const bool good = Json::parse(p).value("quality", "") == "good";
    EXPECT_TRUE(good || !was_good) << "R1's tag wavered: " << p;
    was_good = was_good || good;
  }
  const ProcessResult r = gateway.get();
  EXPECT_EQ(r.exit_code, 0);
  // The terminal says both turns.
  for (const char* line :
       {R"("tag":"Lamp","quality":"stale")", R"("tag":"Lamp","quality":"good")"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
}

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
      EXPECT_NE(r.out.find("refused the connection: Not authorized;"), std::string::npos) << r.out;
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

// A healthy line at 9600 baud, replies paced at the byte rate and up to 20 ms
// late: 24 blocks on two stations, every block's tag changing twice a second.
// For a minute no tag is ever published as anything but good.
TEST(HealthyLineTest, NoTagIsEverPublishedStaleOnAHealthyLine) {
  TempDir dir;
  std::string blocks[2], tags = "name,device,address,type,length,access\n";
  for (int s = 0; s < 2; ++s) {
    for (int b = 0; b < 12; ++b) {
      const std::string address = "R" + std::to_string(1 + 10 * b);
      blocks[s] += std::string(b ? "," : "") + "{\"address\": \"" + address +
                   "\", \"count\": 4, \"period\": 0}";
      tags += "T" + std::to_string(s + 1) + "_" + std::to_string(b) + ",DVK.PLC" +
              std::to_string(s + 1) + "," + address + ",uint16,2,r\n";
    }
  }
  const std::string json = dir.File("healthy.json");
  ASSERT_TRUE(WriteText(
      json,
      "{\"port\": {\"com\": \"COM1\", \"baud\": 9600}, \"stations\": [{\"name\": \"PLC1\", "
      "\"number\": 1, \"blocks\": [" +
          blocks[0] +
          "]}, {\"name\": \"PLC2\", \"number\": 2, "
          "\"blocks\": [" +
          blocks[1] + "]}]}"));
  ASSERT_TRUE(WriteText(dir.File("tags.csv"), tags));
  plcsim::SimulatorOptions options;
  options.stations = {1, 2};
  options.line.baud = 9600;
  options.pace = true;
  options.reply_jitter_ms = 20;
  DemoLine line;
  std::string error;
  ASSERT_TRUE(line.Start(dir, json, options, &error)) << error;
  Broker broker(dir);
  ASSERT_TRUE(broker.Start());

  ProcessOptions run;
  run.env = line.env();
  run.timeout_ms = 100000;
  auto gateway = std::async(std::launch::async, [&] {
    return Host({"run", line.project(), "--tags", dir.File("tags.csv"), "--mqtt", broker.url(),
                 "--for", "78"},
                run);
  });
  Client client(broker.port());
  const auto all_good = [](const auto& last) {
    for (int s = 1; s <= 2; ++s) {
      for (int b = 0; b < 12; ++b) {
        const Json r = Record(last, "tag/T" + std::to_string(s) + "_" + std::to_string(b));
        if (!r.is_object() || r.value("quality", "") != "good") return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(client.WaitFor(all_good, 15s));
  std::map<std::string, size_t> seen;  // per topic: the records before the minute
  for (const auto& [topic, payload] : client.Last()) seen[topic] = client.History(topic).size();

  const auto end = std::chrono::steady_clock::now() + 60s;
  for (uint16_t step = 1; std::chrono::steady_clock::now() < end; ++step) {
    for (int s = 1; s <= 2; ++s) {
      for (int b = 0; b < 12; ++b) line.sim().SetWord(s, kAreaR, 1 + 10 * b, step);
    }
    std::this_thread::sleep_for(500ms);
  }
  size_t changes = 0;
  for (int s = 1; s <= 2; ++s) {
    for (int b = 0; b < 12; ++b) {
      const std::string topic = "tag/T" + std::to_string(s) + "_" + std::to_string(b);
      const auto history = client.History(topic);
      for (size_t i = seen[topic]; i < history.size(); ++i, ++changes) {
        EXPECT_EQ(Json::parse(history[i]).value("quality", ""), "good")
            << topic << " " << history[i];
      }
    }
  }
  EXPECT_GT(changes, 24u * 60) << "the values did not keep changing";
  EXPECT_EQ(gateway.get().exit_code, 0);
}

// Past its bound (1000 changes at the least) the queue of changes waiting for
// the broker keeps each tag's order, but a tag's newest waiting change takes
// its newer values, each counted as coalesced and the episode said once: the
// newest value of every tag is never lost.
TEST(MqttCoalescingTest, PastTheBoundEachTagKeepsItsOrderAndItsNewestValue) {
  TempDir dir;
  Broker broker(dir);  // started later: the broker is away meanwhile
  host::Output out(true, false);
  host::MqttOptions options;
  options.url = broker.url();
  options.prefix = kPrefix;
  options.buffer_memory_mb = 0;  // the least bound, 1000 changes
  host::MqttBridge bridge(options, {"A", "B"}, {false, false}, {false, false}, {-1, -1}, {}, &out);
  std::string error;
  ASSERT_TRUE(bridge.Start(&error)) << error;
  for (int v = 1; v <= 1500; ++v) {
    bridge.OfferValue(static_cast<size_t>(v % 2), {host::TagValue::Kind::kNumber, 1.0 * v, ""}, v);
  }
  EXPECT_EQ(bridge.coalesced_values(), 500);
  EXPECT_EQ(bridge.waiting_changes(), 1000);
  ASSERT_TRUE(broker.Start());
  Client client(broker.port());
  ASSERT_TRUE(client.WaitFor(
      [](const auto& last) { return HasValue(last, "A", 1500) && HasValue(last, "B", 1499); },
      15s));
  for (const std::string tag : {"A", "B"}) {
    std::vector<int> seen;  // its changes before the bound, each once, then the newest
    for (const auto& p : client.History("tag/" + tag)) seen.push_back(Json::parse(p)["value"]);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && seen.size() >= 500) << tag;
  }
  EXPECT_TRUE(client.WaitFor([](const auto& last) { return last.count("log") != 0; }, 5s));
  const auto log = client.History("log");
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const auto& p) { return p.find("counted as coalesced") != p.npos; }),
            1);
  bridge.Stop();
}

}  // namespace
}  // namespace dravik::test
