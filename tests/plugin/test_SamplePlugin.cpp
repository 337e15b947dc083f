// The demo plugin npKexoPlugin.so, driven through the dynamic-library layer exactly the way
// the host drives it: size query with a null buffer and a zeroed size, then a fetch into a
// buffer of exactly that size, the command's size counting its terminating zero.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FixturePaths.h"
#include "npKexoPlugin.h"
#include "platform/DynLib.h"
#include "platform/FileVersion.h"
#include "support/MainThreadPump.h"
#include "support/RoundBarrier.h"

namespace {

using json = nlohmann::json;

// Expected Result of every Hash case whose Data decodes to the three bytes "abc", whether given as
// text, hex or base64. It is also used by the many-member and concurrency tests. Hash replies in
// hex by default.
const std::string kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Holds what one query-then-fetch round produced. fetchStatus stays 0 when no fetch was made, so
// callers also check the reply's size. size holds whatever the plugin last wrote back.
struct TOutcome {
    int32_t queryStatus = 0;
    int32_t fetchStatus = 0;
    int32_t size = 0;
    std::string reply;
};

class SamplePlugin : public ::testing::Test {
protected:
    // The fixture loads the library and resolves the four exports. A failed ASSERT here stops
    // gtest from running the test body, so no test calls through a null pointer. Initialize must
    // return 0 before any command is run.
    void SetUp() override {
        FHandle = DynLibOpen(KEXO_SAMPLE_PLUGIN_PATH);
        ASSERT_NE(FHandle, nullptr) << DynLibLastErrorMessage();
        Initialize = DynLibProc<TWS_Initialize>(FHandle, "WS_Initialize");
        Execute = DynLibProc<TWS_Execute>(FHandle, "WS_Execute");
        ExecuteEx = DynLibProc<TWS_ExecuteEx>(FHandle, "WS_ExecuteEx");
        Shutdown = DynLibProc<TWS_Shutdown>(FHandle, "WS_Shutdown");
        ASSERT_TRUE(Initialize && Execute && ExecuteEx && Shutdown);
        ASSERT_EQ(Initialize(), 0);
    }
    // This also runs after a SetUp that failed partway, hence the null checks. Shutdown is called
    // before the close because its pointer points into the library.
    void TearDown() override {
        if (Shutdown) Shutdown();
        if (FHandle) DynLibClose(FHandle);
    }

    // The host's two calls; the fetch only when the query gave a positive size.
    TOutcome Run(const std::string& command) const {
        TOutcome out;
        // The sent size counts the zero, so the command {} travels as 2 + 1 = 3 bytes.
        const int32_t commandSize = static_cast<int32_t>(command.size()) + 1;  // c_str() adds the zero
        // Query mode takes no buffer and writes the reply's length into out.size.
        out.queryStatus = ExecuteEx(command.c_str(), commandSize, nullptr, &out.size, WS_MODE_QUERY_SIZE);
        // A negative status is an error code, and a size of zero or less leaves nothing to fetch.
        // The reply then stays empty, which Reply's checks report.
        if (out.queryStatus < 0 || out.size <= 0) return out;
        // The buffer is filled with a marker byte rather than zeros, so bytes the fetch claims but
        // does not write show up in the reply.
        out.reply.assign(static_cast<size_t>(out.size), '\xAA');
        // The same command bytes are sent again because the plugin hands over only the reply
        // measured for that command.
        out.fetchStatus = ExecuteEx(command.c_str(), commandSize, out.reply.data(), &out.size, WS_MODE_FETCH);
        return out;
    }

    // Runs a command that must succeed and gives its reply as JSON.
    json Reply(const std::string& command) const {
        TOutcome out = Run(command);
        EXPECT_GE(out.queryStatus, 0);
        EXPECT_GE(out.fetchStatus, 0);
        EXPECT_GT(out.reply.size(), 0u);
        // The reply carries no terminating zero: its last byte closes the JSON object.
        if (!out.reply.empty()) {
            EXPECT_EQ(out.reply.back(), '}');
        }
        // Parsing with exceptions off turns a malformed reply into a discarded value. That value
        // fails the caller's is_object check instead of aborting the whole case loop.
        return json::parse(out.reply, nullptr, false);
    }

    static std::string Command(const std::string& method, const json& params, const std::string& id = "1") {
        // nlohmann::json's default object type keeps its keys sorted, so the text reads ID,
        // Method, Params, Plugin with no blanks, whatever order is written here. params is passed
        // through unchanged.
        return json{{"ID", id}, {"Plugin", "VOVidez"}, {"Method", method}, {"Params", params}}.dump();
    }

    // The handle and the four pointers stay null until SetUp fills them, and TearDown relies on
    // that.
    TDynLibHandle FHandle = nullptr;
    TWS_Initialize Initialize = nullptr;
    TWS_Execute Execute = nullptr;
    TWS_ExecuteEx ExecuteEx = nullptr;
    TWS_Shutdown Shutdown = nullptr;
};

}  // namespace

TEST_F(SamplePlugin, MethodsAnswerWithTheirResult) {
    // An empty array is the Params for methods that take none.
    const json none = json::array();
    // Params written with three braces become an array of one-member objects, such as
    // [{"Data":"abc"}]. Two braces give the plain object {"Data":"abc"}. The last case expects the
    // first of two Data members to win.
    struct TCase {
        const char* what;
        std::string command;
        std::string result;
    } cases[] = {
        {"version", Command("GetVersion", none), KEXO_SAMPLE_PLUGIN_VERSION},
        {"hash of text", Command("Hash", {{{"Data", "abc"}}}), kAbcSha256},
        {"hash of hex", Command("Hash", {{{"Data", "616263"}}, {{"DataFormat", "hex"}}}), kAbcSha256},
        {"hash of base64", Command("Hash", {{{"Data", "YWJj"}}, {{"DataFormat", "base64"}}}), kAbcSha256},
        {"hash as base64", Command("Hash", {{{"Data", "abc"}}, {{"Format", "base64"}}}),
         "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
        {"hash of nothing", Command("Hash", {{{"Data", ""}}}),
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"hash of one padded base64 byte", Command("Hash", {{{"Data", "YQ=="}}, {{"DataFormat", "base64"}}}),
         "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
        {"params as a plain object", Command("Hash", {{"Data", "abc"}}), kAbcSha256},
        {"first of two same names counts", Command("Hash", {{{"Data", "abc"}}, {{"Data", "zzz"}}}), kAbcSha256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json reply = Reply(c.command);
        ASSERT_TRUE(reply.is_object()) << c.command;
        // value() with a default turns a missing Result into a mismatch instead of an exception.
        EXPECT_EQ(reply.value("Result", "<none>"), c.result);
        // A successful reply carries Result and no Error.
        EXPECT_FALSE(reply.contains("Error")) << reply.dump();
    }
}

TEST_F(SamplePlugin, ReplyEchoesTheCommandInTheOrderTheHostReads) {
    std::string reply;
    {
        // Written as literal text with its own member order, unlike Command's sorted output.
        TOutcome out = Run(R"({"ID":"42","Plugin":"VOVidez","Method":"GetVersion","Params":[]})");
        ASSERT_EQ(out.fetchStatus, 0);
        reply = out.reply;
    }
    // The comparison is byte for byte. The reply repeats ID, Plugin and Method in that order, puts
    // Result where Params was, and has no blanks and no terminating zero.
    EXPECT_EQ(reply, std::string(R"({"ID":"42","Plugin":"VOVidez","Method":"GetVersion","Result":")") +
                         KEXO_SAMPLE_PLUGIN_VERSION + "\"}");
}

TEST_F(SamplePlugin, VersionMatchesTheFileVersionRecord) {
    std::map<std::string, std::string> record;
    // ReadVersionRecord fills the map from the library file's version record. The GetVersion
    // Result must equal its FileVersion entry.
    ASSERT_TRUE(ReadVersionRecord(KEXO_SAMPLE_PLUGIN_PATH, record));
    EXPECT_EQ(record["FileVersion"], Reply(Command("GetVersion", json::array()))["Result"]);
}

TEST_F(SamplePlugin, RandomGivesTheAskedNumberOfFreshBytes) {
    // Expected lengths count reply characters. Hex takes two per byte, so 16 gives 32 and 1024
    // gives 2048. Base64 takes four per three bytes, so 3 gives 4. Count may be a string or a
    // number, and with no Count the plugin draws 32 bytes, which is 64 hex characters.
    struct TCase {
        json params;
        size_t length;
    } cases[] = {
        {{{{"Count", "16"}}}, 32},     {{{{"Count", 16}}}, 32}, {{{{"Count", "3"}}, {{"Format", "base64"}}}, 4},
        {json::array(), 64},  // 32 bytes by default
        {{{{"Count", "1024"}}}, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        std::string first = Reply(Command("Random", c.params)).value("Result", "");
        std::string second = Reply(Command("Random", c.params)).value("Result", "");
        EXPECT_EQ(first.size(), c.length);
        EXPECT_EQ(second.size(), c.length);
        // Two draws with equal parameters must differ, so a fixed or reused output fails. Even the
        // 3-byte draw collides by chance only once in 2^24, about 16.7 million.
        EXPECT_NE(first, second);
    }
}

TEST_F(SamplePlugin, AntifrodInfoAnswersTheHostsOwnQuery) {
    // The text the host writes for this query, blanks and all.
    json reply = Reply(R"({ "ID" : "", "Plugin" : "VOVidez", "Method" : "AntifrodInfo", "Params" : [] })");
    ASSERT_TRUE(reply.is_object());
    // The empty ID comes back as an empty string rather than being dropped.
    EXPECT_EQ(reply.value("ID", "<none>"), "");
    // The host reads Result as a string, so the information is JSON text inside it.
    ASSERT_TRUE(reply["Result"].is_string()) << reply.dump();
    // Result is parsed a second time, again without exceptions.
    json info = json::parse(reply["Result"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(info.is_object()) << reply.dump();
    EXPECT_EQ(info.value("Plugin", ""), "npKexoPlugin");
    EXPECT_EQ(info.value("Version", ""), KEXO_SAMPLE_PLUGIN_VERSION);
#ifdef _WIN32
    EXPECT_EQ(info.value("System", ""), "Windows");
#else
    EXPECT_EQ(info.value("System", ""), "Linux");
#endif
    // Release is only required to be non-empty.
    EXPECT_FALSE(info.value("Release", "").empty()) << reply.dump();
    // The default "?" makes a missing DeviceID fail the check below, while an empty one passes.
    // Any other value must be 64 characters long.
    std::string device = info.value("DeviceID", "?");
    EXPECT_TRUE(device.empty() || device.size() == 64) << device;
}

TEST_F(SamplePlugin, BadCommandsGetAnErrorReply) {
    // There are three error codes. BadCommand is for text that is not a JSON object with a string
    // Method, for an object ID, or for nesting that is too deep. UnknownMethod is for a Method
    // matching no name exactly, with case counting. BadParams is for a Params or value of the
    // wrong shape, Hash input that does not decode, an unknown encoding, or a Count that is not a
    // whole number from 1 to 1024. That last rule covers 0, 1025, -5, trailing letters and
    // overflow.
    struct TCase {
        const char* what;
        std::string command;
        std::string code;
    } cases[] = {
        {"empty", "", "BadCommand"},
        {"not JSON", "{\"ID\":", "BadCommand"},
        {"plain text", "hello", "BadCommand"},
        {"array", "[1,2]", "BadCommand"},
        {"no method", R"({"ID":"1","Params":[]})", "BadCommand"},
        {"method not a string", R"({"Method":7})", "BadCommand"},
        {"ID an object", R"({"ID":{},"Method":"GetVersion"})", "BadCommand"},
        {"unknown method", Command("Sign", json::array()), "UnknownMethod"},
        {"method in other case", Command("getversion", json::array()), "UnknownMethod"},
        {"params a string", R"({"Method":"Hash","Params":"abc"})", "BadParams"},
        {"params element not an object", R"({"Method":"Hash","Params":["abc"]})", "BadParams"},
        {"param value an object", R"({"Method":"Hash","Params":[{"Data":{}}]})", "BadParams"},
        {"hash without data", Command("Hash", json::array()), "BadParams"},
        {"hash odd hex", Command("Hash", {{{"Data", "abc"}}, {{"DataFormat", "hex"}}}), "BadParams"},
        {"hash not hex", Command("Hash", {{{"Data", "zz"}}, {{"DataFormat", "hex"}}}), "BadParams"},
        {"hash bad base64", Command("Hash", {{{"Data", "YW*j"}}, {{"DataFormat", "base64"}}}), "BadParams"},
        {"hash base64 cut", Command("Hash", {{{"Data", "YWJ"}}, {{"DataFormat", "base64"}}}), "BadParams"},
        {"hash unknown input", Command("Hash", {{{"Data", "abc"}}, {{"DataFormat", "rot13"}}}), "BadParams"},
        {"hash unknown output", Command("Hash", {{{"Data", "abc"}}, {{"Format", "octal"}}}), "BadParams"},
        {"random zero", Command("Random", {{{"Count", "0"}}}), "BadParams"},
        {"random too many", Command("Random", {{{"Count", "1025"}}}), "BadParams"},
        {"random negative", Command("Random", {{{"Count", -5}}}), "BadParams"},
        {"random not a number", Command("Random", {{{"Count", "12abc"}}}), "BadParams"},
        {"random huge", Command("Random", {{{"Count", "99999999999999999999"}}}), "BadParams"},
        {"nested too deeply", R"({"Method":"GetVersion","Params":)" + std::string(100000, '[') + "]}", "BadCommand"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reply still demands non-negative statuses. An error arrives as a successful call whose
        // reply holds an Error object, not as a negative status. The 100000 opening brackets must
        // also end in such a reply.
        json reply = Reply(c.command);
        ASSERT_TRUE(reply.is_object());
        EXPECT_FALSE(reply.contains("Result")) << reply.dump();
        // Error must be an object carrying Code and a non-empty Message, and it never comes with a
        // Result.
        ASSERT_TRUE(reply["Error"].is_object()) << reply.dump();
        EXPECT_EQ(reply["Error"].value("Code", ""), c.code) << reply.dump();
        EXPECT_FALSE(reply["Error"].value("Message", "").empty());
    }
}

// Brackets inside strings are data, not nesting.
TEST_F(SamplePlugin, BracketsInsideStringsDoNotCountAsNesting) {
    // The data is a quote, 1000 opening brackets, a backslash, a quote and a brace. dump() escapes
    // the quote and the backslash, so all of these sit inside one JSON string in the command text.
    // A depth count that ignored string boundaries would meet the same limit as the deeply nested
    // case.
    std::string data = "\"" + std::string(1000, '[') + "\\\"{";
    json reply = Reply(Command("Hash", {{{"Data", data}}}));
    EXPECT_TRUE(reply.contains("Result")) << reply.dump();
}

// A page may send a command with a great many members, well within the size limit. Looking
// each name up among all the earlier ones turns such a command into hours of work for one
// connection; it must be answered like any other.
TEST_F(SamplePlugin, CommandsWithManyMembersAreAnswered) {
    // Looking up each of 200000 names among the earlier ones takes about 200000²/2, or 2×10^10,
    // comparisons.
    constexpr int kMembers = 200000;
    std::string paramsArray = "[", paramsObject = "{", topLevel = "{";
    for (int i = 0; i < kMembers; ++i) {
        // The name carries its own quotes, as in "p0".
        const std::string name = "\"p" + std::to_string(i) + "\"";
        // Each member is followed by a comma, so the tails below can append the final member and
        // the closing bracket directly.
        paramsArray += "{" + name + ":\"x\"},";
        paramsObject += name + ":\"x\",";
        topLevel += name + ":1,";
    }
    // The array case ends with two Data objects, so the first one must win with "abc". The object
    // case ends with Data "abc". The third case puts Method and Params after 200000 unrelated
    // top-level members.
    struct TCase {
        const char* what;
        std::string command;
    } cases[] = {
        {"params as an array", R"({"Method":"Hash","Params":)" + paramsArray + R"({"Data":"abc"},{"Data":"z"}]})"},
        {"params as an object", R"({"Method":"Hash","Params":)" + paramsObject + R"("Data":"abc"}})"},
        {"many other members", topLevel + R"("Method":"Hash","Params":[{"Data":"abc"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json reply = Reply(c.command);
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply.value("Result", "<none>"), kAbcSha256) << reply.dump();
    }
}

TEST_F(SamplePlugin, EmptyCommandIsOneZeroByte) {
    const char zero = '\0';
    int32_t size = 0;
    // A command of size 1 holding only its zero is valid as arguments, so the status is 0. Its
    // text is empty, however, and is answered with BadCommand.
    ASSERT_EQ(ExecuteEx(&zero, 1, nullptr, &size, WS_MODE_QUERY_SIZE), 0);
    ASSERT_GT(size, 0);
    std::string reply(static_cast<size_t>(size), '\0');
    ASSERT_EQ(ExecuteEx(&zero, 1, reply.data(), &size, WS_MODE_FETCH), 0);
    // This parse throws on a bad reply, and gtest reports the exception as a failure.
    EXPECT_EQ(json::parse(reply)["Error"]["Code"], "BadCommand");
}

TEST_F(SamplePlugin, CommandSizeWithoutTheZeroStillReadsOnlyTheNamedBytes) {
    // The size names the JSON only, without a zero, out of a longer text: the plugin must
    // neither need the zero nor read beyond the named bytes.
    const std::string text = R"({"Method":"GetVersion"}garbage)";
    // named is the offset of "garbage", which is the length of the JSON object alone: 23 bytes.
    const int32_t named = static_cast<int32_t>(text.find("garbage"));
    int32_t size = 0;
    // The query and the fetch must pass the same byte count.
    ASSERT_EQ(ExecuteEx(text.data(), named, nullptr, &size, WS_MODE_QUERY_SIZE), 0);
    std::string reply(static_cast<size_t>(size), '\0');
    ASSERT_EQ(ExecuteEx(text.data(), named, reply.data(), &size, WS_MODE_FETCH), 0);
    EXPECT_EQ(json::parse(reply).value("Result", ""), KEXO_SAMPLE_PLUGIN_VERSION);
}

TEST_F(SamplePlugin, FetchHandsOverOnlyTheReplyMeasuredForThatCommand) {
    const std::string a = Command("Random", {{{"Count", "8"}}}, "a");
    const std::string b = Command("Random", {{{"Count", "8"}}}, "b");
    const int32_t aSize = static_cast<int32_t>(a.size()) + 1;
    char buffer[4096];

    // A fetch with nothing measured is refused.
    int32_t size = sizeof buffer;
    // Nothing has been measured for a, so the fetch is refused even though the buffer is ample.
    EXPECT_EQ(ExecuteEx(a.c_str(), aSize, buffer, &size, WS_MODE_FETCH), WS_ERR_NO_REPLY);

    // A fetch for another command than the one measured is refused.
    size = 0;
    ASSERT_EQ(ExecuteEx(a.c_str(), aSize, nullptr, &size, WS_MODE_QUERY_SIZE), 0);
    const int32_t measured = size;
    // The reply measured for a is still pending, yet b cannot take it.
    EXPECT_EQ(ExecuteEx(b.c_str(), static_cast<int32_t>(b.size()) + 1, buffer, &size, WS_MODE_FETCH), WS_ERR_NO_REPLY);

    // A buffer too small is refused without writing past it, and the reply stays ready.
    size = measured - 1;
    // 'X' is planted at offset measured-1, the last byte a whole reply would fill. A write past
    // the offered measured-1 bytes would overwrite it. This assumes measured stays under 4096.
    buffer[measured - 1] = 'X';
    EXPECT_EQ(ExecuteEx(a.c_str(), aSize, buffer, &size, WS_MODE_FETCH), WS_ERR_BUFFER);
    EXPECT_EQ(buffer[measured - 1], 'X');
    // A null buffer in fetch mode is an argument error. The fetch below shows that a's reply is
    // still pending after it.
    EXPECT_EQ(ExecuteEx(a.c_str(), aSize, nullptr, &size, WS_MODE_FETCH), WS_ERR_ARGUMENTS);

    size = measured;
    ASSERT_EQ(ExecuteEx(a.c_str(), aSize, buffer, &size, WS_MODE_FETCH), 0);
    // On success the status is 0 and size equals the bytes written.
    EXPECT_EQ(size, measured);
    // The fetched bytes have no terminating zero, so the string gets an explicit length.
    json reply = json::parse(std::string(buffer, static_cast<size_t>(measured)));
    EXPECT_EQ(reply["ID"], "a");

    // Handed over once: a second fetch finds nothing.
    EXPECT_EQ(ExecuteEx(a.c_str(), aSize, buffer, &size, WS_MODE_FETCH), WS_ERR_NO_REPLY);
}

// Each case breaks one rule. The buffer is passed but is never written, since every case is
// refused.
TEST_F(SamplePlugin, BadArgumentsAreRefused) {
    const char command[] = R"({"Method":"GetVersion"})";
    int32_t size = 0;
    char buffer[16];
    struct TCase {
        const char* what;
        const char* command;
        int32_t commandSize;
        int32_t* replySize;
        int32_t mode;
    } cases[] = {
        {"null command", nullptr, 1, &size, WS_MODE_QUERY_SIZE},
        {"command size 0", command, 0, &size, WS_MODE_QUERY_SIZE},
        {"negative command size", command, -1, &size, WS_MODE_QUERY_SIZE},
        {"null reply size", command, sizeof command, nullptr, WS_MODE_QUERY_SIZE},
        {"mode 0", command, sizeof command, &size, 0},
        {"mode 3", command, sizeof command, &size, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ExecuteEx(c.command, c.commandSize, buffer, c.replySize, c.mode), WS_ERR_ARGUMENTS);
    }
}

TEST_F(SamplePlugin, OneShotExecuteCopiesWhatFits) {
    const std::string command = R"({"ID":"9","Method":"GetVersion"})";
    const int32_t commandSize = static_cast<int32_t>(command.size()) + 1;
    // A null buffer with a capacity of 0 only returns the reply's full length.
    const int32_t full = Execute(command.c_str(), commandSize, nullptr, 0);
    ASSERT_GT(full, 0);
    std::string small(10, '#');
    small.push_back('!');  // one guard byte past the 10 offered
    // Execute returns the full length, not the count copied. It copies as many bytes as the
    // capacity allows, here the first 10.
    EXPECT_EQ(Execute(command.c_str(), commandSize, small.data(), 10), full);
    // The first 10 bytes of the reply are exactly the opening {"ID":"9", of the echoed command.
    EXPECT_EQ(small.substr(0, 10), std::string(R"({"ID":"9",)"));
    EXPECT_EQ(small.back(), '!');
    std::string whole(static_cast<size_t>(full), '\0');
    EXPECT_EQ(Execute(command.c_str(), commandSize, whole.data(), full), full);
    EXPECT_EQ(json::parse(whole).value("Result", ""), KEXO_SAMPLE_PLUGIN_VERSION);
    // A null buffer with a nonzero capacity is refused.
    EXPECT_EQ(Execute(command.c_str(), commandSize, nullptr, 5), WS_ERR_ARGUMENTS);
}

// This is the same fixture under its own suite name.
class SamplePluginConcurrency : public SamplePlugin {};

// Many threads query at once and all hold a measured reply before any fetches: each must get
// back its own reply, whole.
TEST_F(SamplePluginConcurrency, EachThreadGetsItsOwnReply) {
    constexpr int kThreads = 12;
    constexpr int kRounds = 20;
    TRoundBarrier allMeasured(kThreads);
    // Each thread writes only its own slot of these vectors, so they need no lock.
    std::vector<std::vector<std::string>> problems(kThreads);
    std::vector<std::set<std::string>> randoms(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string id = std::to_string(t) + "/" + std::to_string(r);
                // Random and Hash commands alternate across threads and rounds. Thread t draws 1 +
                // t bytes, which is 2 to 24 hex characters.
                const bool random = (t + r) % 2 == 0;
                const std::string command = random ? Command("Random", {{{"Count", std::to_string(1 + t)}}}, id)
                                                   : Command("Hash", {{{"Data", "abc"}}}, id);
                const int32_t commandSize = static_cast<int32_t>(command.size()) + 1;
                int32_t size = 0;
                int32_t query = ExecuteEx(command.c_str(), commandSize, nullptr, &size, WS_MODE_QUERY_SIZE);
                // Every thread waits here after measuring, so all hold a pending reply before any
                // of them fetches.
                allMeasured.ArriveAndWait();
                // A query that gave no size leaves the reply empty and records the fetch as -100,
                // which is logged as a problem.
                std::string reply(size > 0 ? static_cast<size_t>(size) : 0u, '\0');
                int32_t fetch =
                    size > 0 ? ExecuteEx(command.c_str(), commandSize, reply.data(), &size, WS_MODE_FETCH) : -100;
                json parsed = json::parse(reply, nullptr, false);
                // A reply whose ID differs from this thread's id belongs to another command.
                if (query != 0 || fetch != 0 || !parsed.is_object() || parsed.value("ID", "") != id) {
                    problems[t].push_back(id + ": " + std::to_string(query) + "/" + std::to_string(fetch) + " " +
                                          reply);
                    continue;
                }
                std::string result = parsed.value("Result", "");
                if (random && result.size() != static_cast<size_t>(2 * (1 + t)))
                    problems[t].push_back(id + ": random of wrong length " + result);
                if (!random && result != kAbcSha256) problems[t].push_back(id + ": wrong hash " + result);
                if (random) randoms[t].insert(result);
            }
        });
    }
    JoinWithin(threads, "the threads calling the plugin");
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        // gtest builds the streamed message only on failure, so front() is called only on a
        // non-empty list.
        EXPECT_TRUE(problems[t].empty()) << problems[t].front();
    }
    // Random bytes from different rounds differ (the longer draws cannot collide by chance).
    EXPECT_EQ(randoms[kThreads - 1].size(), static_cast<size_t>(kRounds / 2));
}
