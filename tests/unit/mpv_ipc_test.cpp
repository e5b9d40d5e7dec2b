#include "core/mpv/ipc.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/json/serialize.hpp>

#include "core/async/timeout.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/mpv_test_support.hpp"

namespace json = boost::json;
using namespace wallpaper_core;
using namespace wallpaper_core::mpv;
using namespace std::chrono_literals;
using mpv_test::FakeClient;
using mpv_test::FakeMpvServer;

namespace {

json::array cmd(std::initializer_list<json::value_ref> items) { return json::array(items); }

class MpvIpc : public ::testing::Test {
protected:
    tw_test::TempHome home;
    mpv_test::AsyncRuntime rt;
    std::string name = "mpv-ipc-test";

    LockedMpvConnection connect() {
        auto c = rt.run(connect_mpv_pipe(name));
        if (!c) throw std::runtime_error(c.error().message());
        return LockedMpvConnection(std::move(*c));
    }
};

TEST_F(MpvIpc, FirstRequestBytesAndIdsCountFromOne) {
    FakeMpvServer server(name, [](FakeClient& c, const std::string& line) {
        // mpv's event lines and junk come before the reply and are skipped.
        c.send("{\"event\":\"playback-restart\"}\n");
        c.send("not json at all\n");
        c.send("[1,2,3]\n");
        c.send("{\"request_id\":\"1\",\"error\":\"success\",\"data\":\"wrong\"}\n");
        c.send("{\"request_id\":-1,\"error\":\"success\",\"data\":\"wrong\"}\n");
        c.reply(line, R"("error":"success","data":"clip.mp4")");
    });
    auto conn = connect();
    auto r = rt.run(mpv_get_property(conn, "filename"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, json::value("clip.mp4"));
    ASSERT_TRUE(rt.run(mpv_set_property(conn, "volume", 150)));
    EXPECT_EQ(server.raw(),
              "{\"command\":[\"get_property\",\"filename\"],\"request_id\":1}\n"
              "{\"command\":[\"set_property\",\"volume\",150],\"request_id\":2}\n");

    // Every new connection counts from 1 again.
    auto second = connect();
    ASSERT_TRUE(rt.run(mpv_get_property(second, "pause")));
    EXPECT_EQ(server.lines().back(), R"({"command":["get_property","pause"],"request_id":1})");
}

struct ReplyCase {
    const char* reply_fields;  // the reply line's fields besides request_id
    bool ok;
    const char* expected;      // JSON of the value, or the error text
};

class MpvIpcReplies : public MpvIpc, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(MpvIpcReplies, ReplyDecidesTheResult) {
    const ReplyCase rc = GetParam();
    FakeMpvServer server(name, [&](FakeClient& c, const std::string& line) { c.reply(line, rc.reply_fields); });
    auto conn = connect();
    auto r = rt.run(mpv_command(conn, cmd({"get_property", "duration"})));
    if (rc.ok) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, json::parse(rc.expected));
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), rc.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MpvIpcReplies,
                         ::testing::Values(ReplyCase{R"("error":"success","data":12.5)", true, "12.5"},
                                           ReplyCase{R"("error":"success")", true, "null"},
                                           ReplyCase{R"("error":"x")", false, "mpv: x"},
                                           ReplyCase{R"("error":"property unavailable")", false,
                                                     "mpv: property unavailable"},
                                           ReplyCase{R"("data":3)", true, "null"},
                                           ReplyCase{R"("error":7,"data":3)", true, "null"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(MpvIpc, NumbersAreReadAsDoublesAndOtherDataFails) {
    FakeMpvServer server(name, [](FakeClient& c, const std::string& line) {
        if (line.find("duration") != std::string::npos) c.reply(line, R"("error":"success","data":42)");
        else c.reply(line, R"("error":"success","data":"abc")");
    });
    auto conn = connect();
    auto d = rt.run(get_mpv_number(conn, "duration"));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, 42.0);
    auto p = rt.run(get_mpv_number(conn, "time-pos"));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "no property time-pos");
}

TEST_F(MpvIpc, NumbersGoOutAsJsonNumbersAndNonFiniteAsNull) {
    FakeMpvServer server(name, FakeMpvServer::answer_success);
    auto conn = connect();
    ASSERT_TRUE(rt.run(mpv_set_property(conn, "panscan", 0.0)));
    ASSERT_TRUE(rt.run(mpv_set_property(conn, "percent-pos", 37.5)));
    ASSERT_TRUE(rt.run(mpv_set_property(conn, "panscan", std::numeric_limits<double>::infinity())));
    ASSERT_TRUE(rt.run(mpv_set_property(conn, "pause", true)));
    auto l = server.lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], R"({"command":["set_property","panscan",0.0],"request_id":1})");
    EXPECT_EQ(l[1], R"({"command":["set_property","percent-pos",37.5],"request_id":2})");
    EXPECT_EQ(l[2], R"({"command":["set_property","panscan",null],"request_id":3})");
    EXPECT_EQ(l[3], R"({"command":["set_property","pause",true],"request_id":4})");
}

// Everything but doubles (which keep a ".0") goes out as the library's own writer has it, so
// mpv reads every text it is sent as it was meant.
TEST(MpvCompactJson, TextsIntegersAndNestingAsTheLibraryWritesThem) {
    std::string every_ascii;
    for (int c = 0; c < 128; ++c) every_ascii += static_cast<char>(c);
    const std::vector<json::value> cases = {
        json::value(every_ascii),
        json::value("C:\\media\\\"clip\" \xc3\xa9\xe2\x82\xac.mp4"),
        json::value(""),
        json::value(std::int64_t{-9223372036854775807LL - 1}),
        json::value(std::uint64_t{18446744073709551615ULL}),
        json::value(0),
        json::value(true),
        json::value(nullptr),
        json::parse(R"({"a\nb":[1,-2,{"c\"":false,"":null}],"d":[]})"),
        json::value(json::array{"loadfile", "/tmp/a b\tc.mkv", "replace"}),
    };
    for (const auto& v : cases) {
        std::string out;
        write_compact_json(out, v);
        EXPECT_EQ(out, json::serialize(v));
    }
}

// A reply cut between two reads, one longer than the read buffer, and one whose data is nested:
// each arrives whole, and the data outlives the line it was read from.
TEST_F(MpvIpc, RepliesSplitAcrossReadsOrLongerThanTheBufferArriveWhole) {
    const std::string long_text(3 * ipc_read_buffer_size, 'x');
    FakeMpvServer server(name, [&](FakeClient& c, const std::string& line) {
        switch (FakeClient::request_id(line)) {
            case 1:
                c.send("{\"event\":\"a\"}\n{\"request_id\":1,\"error\":\"succ");
                std::this_thread::sleep_for(50ms);
                c.send("ess\",\"data\":\"short\"}\n{\"event\":\"b\"}\n");
                break;
            case 2: c.reply(line, R"("error":"success","data":")" + long_text + "\\u00e9\""); break;
            case 3: c.reply(line, R"("error":"success","data":{"a":[1,2,{"b":"deep text past any small string"}]})"); break;
            default: c.reply(line, R"("error":"success","data":{"z":[[7],{"y":"some other text, just as deep"}],"w":0})");
        }
    });
    auto conn = connect();
    // All three are read before any is looked at: a value left in the reader's scratch space
    // would be overwritten by the reads after it.
    auto first = rt.run(mpv_get_property(conn, "filename"));
    auto second = rt.run(mpv_get_property(conn, "filename"));
    auto third = rt.run(mpv_get_property(conn, "filename"));
    auto fourth = rt.run(mpv_get_property(conn, "filename"));
    ASSERT_TRUE(first && second && third && fourth);
    EXPECT_EQ(*first, json::value("short"));
    EXPECT_EQ(*second, json::value(long_text + "\xc3\xa9"));
    EXPECT_EQ(*third, json::parse(R"({"a":[1,2,{"b":"deep text past any small string"}]})"));
    EXPECT_EQ(*fourth, json::parse(R"({"z":[[7],{"y":"some other text, just as deep"}],"w":0})"));
    // Held by the default memory resource, not by a reader's space that is gone.
    for (const auto* v : {&*first, &*second, &*third, &*fourth}) EXPECT_EQ(v->storage().get(), json::storage_ptr().get());
}

TEST_F(MpvIpc, SilentServerTimesOut) {
    FakeMpvServer server(name, [](FakeClient&, const std::string&) {});
    auto conn = connect();
    auto t0 = std::chrono::steady_clock::now();
    auto r = rt.run(mpv_get_property(conn, "filename"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mpv ipc timeout");
    EXPECT_GE(mpv_test::seconds_since(t0), 4.9);
}

// The watch the first request set is still running when the second begins after an idle
// while: the second still gets five seconds of silence of its own, counted from its write.
TEST_F(MpvIpc, EachRequestGetsItsOwnFiveSecondsOfSilence) {
    FakeMpvServer server(name, [](FakeClient& c, const std::string& line) {
        if (FakeClient::request_id(line) == 1) c.reply(line, R"("error":"success","data":1)");
    });
    auto conn = connect();
    ASSERT_TRUE(rt.run(mpv_get_property(conn, "filename")));
    std::this_thread::sleep_for(3s);  // the connection idles: the time under test, not a wait
    auto t0 = std::chrono::steady_clock::now();
    auto r = rt.run(mpv_get_property(conn, "filename"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mpv ipc timeout");
    EXPECT_GE(mpv_test::seconds_since(t0), 4.9);
}

TEST_F(MpvIpc, EventStreamKeepsTheRequestWaitingPastFiveSeconds) {
    FakeMpvServer server(name, [](FakeClient& c, const std::string& line) {
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(1500ms);
            c.send("{\"event\":\"tick\"}\n");
        }
        c.reply(line, R"("error":"success","data":1)");
    });
    auto conn = connect();
    auto r = rt.run(mpv_get_property(conn, "filename"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, json::value(1));
}

// The silence after half a reply times the request out; the half stays and the next request
// reads past the rest of that late reply to its own.
TEST_F(MpvIpc, ATimeOutInsideALineKeepsTheHalfForTheNextRequest) {
    std::atomic<int> requests{0};
    FakeMpvServer server(name, [&](FakeClient& c, const std::string& line) {
        if (requests++ == 0) {
            c.send(R"({"request_id":1,"error":"succ)");
            return;
        }
        c.send("ess\",\"data\":\"late\"}\n{\"event\":\"idle\"}\n");
        c.reply(line, R"("error":"success","data":2)");
    });
    auto conn = connect();
    auto first = rt.run(mpv_get_property(conn, "filename"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "mpv ipc timeout");
    auto second = rt.run(mpv_get_property(conn, "filename"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, json::value(2));
}

TEST_F(MpvIpc, ClosedPipeAndBadLinesFail) {
    struct Case {
        std::string sent;  // what the server writes before closing
        const char* error;
    };
    std::vector<Case> cases = {
        {"", "mpv ipc closed"},
        {"{\"event\":\"idle\"}\n", "mpv ipc closed"},
        {"\xff\xfe not utf-8\n", "mpv read failed: stream did not contain valid UTF-8"},
        {std::string(ipc_max_line_length + 10, 'x'), "mpv read failed: line longer than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FakeMpvServer server(name, [&](FakeClient& client, const std::string&) {
            client.send(c.sent);
            client.close();
        });
        auto conn = connect();
        auto r = rt.run(mpv_get_property(conn, "filename"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST_F(MpvIpc, ServerAppearingAfterTwoSecondsIsConnected) {
    FakeMpvServer server(name, FakeMpvServer::answer_success, 2000ms);
    auto t0 = std::chrono::steady_clock::now();
    auto conn = connect();
    double took = mpv_test::seconds_since(t0);
    EXPECT_GE(took, 1.9);
    // Retried until it appeared, not given up at the ten-second limit (how soon after is the
    // machine's business: a loaded one starts the server late).
    EXPECT_LT(took, 9.5);
    EXPECT_TRUE(rt.run(mpv_get_property(conn, "filename")));
}

TEST_F(MpvIpc, PipeNeverCreatedTimesOutAfterTenSeconds) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = rt.run(connect_mpv_pipe("mpv-nobody-here"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "mpv pipe connect timeout");
    EXPECT_GE(mpv_test::seconds_since(t0), 9.9);
}

TEST_F(MpvIpc, NameThatLeavesThePipeFolderFailsAtOnce) {
    for (const char* bad : {"..", "../x", "a/b", "\\\\.\\pipe\\..\\x"}) {
        auto c = rt.run(connect_mpv_pipe(bad));
        ASSERT_FALSE(c) << bad;
        EXPECT_TRUE(c.error().message().starts_with("connect mpv pipe failed: ")) << c.error().message();
    }
}

TEST_F(MpvIpc, AbandonedRequestCancelsItsReadFreesTheLockAndItsLateReplyIsSkipped) {
    FakeMpvServer server(name, [](FakeClient& c, const std::string& line) {
        // Request 1 is answered only together with request 2, late reply first.
        if (FakeClient::request_id(line) == 1) return;
        if (FakeClient::request_id(line) == 2)
            c.send("{\"request_id\":1,\"error\":\"success\",\"data\":\"late\"}\n");
        c.reply(line, R"("error":"success","data":"mine")");
    });
    auto conn = connect();
    auto t0 = std::chrono::steady_clock::now();
    auto abandoned = rt.run(async::with_timeout(mpv_get_property(conn, "filename"), 1s));
    EXPECT_FALSE(abandoned.has_value());
    auto next = rt.run(async::with_timeout(mpv_get_property(conn, "filename"), 2s));
    ASSERT_TRUE(next.has_value()) << "the lock was not freed or the read not cancelled";
    ASSERT_TRUE(*next);
    EXPECT_EQ(**next, json::value("mine"));
    EXPECT_LT(mpv_test::seconds_since(t0), 2.5);
}

TEST_F(MpvIpc, LimitCountsTheWaitForTheLock) {
    // The first request holds the lock for 3 s; a 2 s limit around the second gives up
    // while it still waits, and the request after both finds its own reply.
    FakeMpvServer server(name, [](FakeClient& c, const std::string& line) {
        if (FakeClient::request_id(line) == 1) std::this_thread::sleep_for(3s);
        c.reply(line, R"("error":"success","data":)" + std::to_string(FakeClient::request_id(line)));
    });
    auto conn = connect();
    auto slow = boost::asio::co_spawn(rt.executor(), mpv_get_property(conn, "filename"), boost::asio::use_future);
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    auto limited = rt.run(async::with_timeout(mpv_get_property(conn, "filename"), 2s));
    EXPECT_FALSE(limited.has_value());
    EXPECT_GE(mpv_test::seconds_since(t0), 1.95);
    EXPECT_NE(slow.wait_for(0s), std::future_status::ready) << "it gave up while the lock was still held";
    auto first = slow.get();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, json::value(1));
    auto after = rt.run(mpv_get_property(conn, "filename"));
    ASSERT_TRUE(after);
    // The abandoned request never reached the connection, so it spent no id.
    EXPECT_EQ(*after, json::value(2));
    EXPECT_EQ(server.lines().size(), 2u);
}

TEST_F(MpvIpc, WaitersAreServedInArrivalOrder) {
    FakeMpvServer server(name, [](FakeClient& c, const std::string& line) {
        std::this_thread::sleep_for(50ms);
        c.reply(line, R"("error":"success")");
    });
    auto conn = connect();
    // Started on one strand, each request runs up to its lock wait before the next one starts:
    // the arrival order is the start order however slow the machine is (a pause between starts
    // on the multi-threaded runtime does not promise that).
    auto strand = boost::asio::make_strand(rt.executor());
    std::vector<std::future<Result<json::value>>> pending;
    for (int i = 0; i < 5; ++i)
        pending.push_back(boost::asio::co_spawn(strand, mpv_get_property(conn, "p" + std::to_string(i)),
                                                boost::asio::use_future));
    for (auto& f : pending) EXPECT_TRUE(f.get());
    auto l = server.lines();
    ASSERT_EQ(l.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_NE(l[i].find("\"p" + std::to_string(i) + "\""), std::string::npos) << l[i];
}

TEST(MpvPipePath, PrefixIsAddedOnlyWhenMissing) {
    EXPECT_EQ(mpv_pipe_path("mpvabc"), "\\\\.\\pipe\\mpvabc");
    EXPECT_EQ(mpv_pipe_path("\\\\.\\pipe\\mpvabc"), "\\\\.\\pipe\\mpvabc");
    EXPECT_EQ(mpv_pipe_path("\\\\.\\pip"), "\\\\.\\pipe\\\\\\.\\pip");
    EXPECT_EQ(mpv_pipe_path("\\\\.\\PIPE\\x"), "\\\\.\\pipe\\\\\\.\\PIPE\\x");
}

}  // namespace

namespace {

TEST_F(MpvIpc, AfterTheServerIsGoneEveryRequestFailsAtOnce) {
    auto server = std::make_unique<FakeMpvServer>(name, FakeMpvServer::answer_success);
    auto conn = connect();
    ASSERT_TRUE(rt.run(mpv_get_property(conn, "filename")));
    server.reset();
    auto first = rt.run(mpv_get_property(conn, "filename"));
    ASSERT_FALSE(first);
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = rt.run(mpv_command(conn, cmd({"quit"})));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message() == "mpv ipc closed" || r.error().message().starts_with("mpv write failed: "))
            << r.error().message();
        EXPECT_LT(mpv_test::seconds_since(t0), 2.5) << "not after the five-second line limit";
    }
}

}  // namespace
