// The host's own command and result records: the exact text of a command, reading a
// result, the two property hooks, the traces through the host log, and the queries through
// a real plugin.

#include "plugin/U_PluginJSON.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FixturePaths.h"
#include "PluginTestSupport.h"
#include "plugin/U_PluginHost.h"
#include "system/KXSysTools_v20_2.h"

namespace {

// Each case gives the exact text AsJSONString must produce for a plugin, method, parameter lines
// and ID, and then reads that text back with nlohmann::json. The layout puts ID first, then
// Plugin, Method and Params, with spaces around each colon and inside the braces.
TEST(PluginJSON, CommandText) {
    struct TCase {
        const char* title;
        std::string plugin, method;
        std::vector<std::string> params;
        std::string id;
        std::string json;
    } cases[] = {
        {"the antifraud query",
         "VOVidez",
         "AntifrodInfo",
         {},
         "",
         R"({ "ID" : "", "Plugin" : "VOVidez", "Method" : "AntifrodInfo", "Params" : [] })"},
        {"lines with and without names",
         "P",
         "M",
         {"a=1", "b", "=c", "d="},
         "7",
         R"({ "ID" : "7", "Plugin" : "P", "Method" : "M", "Params" : [{ "a" : "1" }, { "b" : "" }, )"
         R"({ "c" : "" }, { "d" : "" }] })"},
        {"a repeated name and a value holding '='",
         "P",
         "M",
         {"k=1", "k=2=3"},
         "",
         R"({ "ID" : "", "Plugin" : "P", "Method" : "M", "Params" : [{ "k" : "1" }, { "k" : "2=3" }] })"},
        {"an empty line",
         "P",
         "M",
         {""},
         "",
         R"({ "ID" : "", "Plugin" : "P", "Method" : "M", "Params" : [{ "" : "" }] })"},
        {"escaping",
         "q\"uote\\back/slash",
         "tab\tnl\ncr\r",
         {"ctl=\x01\x1f\b\f", "utf8=пароль"},
         "\x7f",
         "{ \"ID\" : \"\x7f\", \"Plugin\" : \"q\\\"uote\\\\back/slash\", \"Method\" : \"tab\\tnl\\ncr\\r\", "
         "\"Params\" : [{ \"ctl\" : \"\\u0001\\u001f\\b\\f\" }, { \"utf8\" : \"пароль\" }] }"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.title);
        // Each parameter line becomes one single-member object in Params, kept in line order. A
        // line is split at its first '=', so "k=2=3" gives k with "2=3". A line with no '=' gives
        // the whole line as the name with an empty value. The cases also show "=c" coming out as {
        // "c" : "" }.
        TPluginCommand command(c.plugin, c.method, c.params, c.id);
        const std::string text = command.AsJSONString();
        EXPECT_EQ(text, c.json);
        // Whatever the layout, the text is JSON that a standard reader takes back whole.
        auto parsed = nlohmann::json::parse(text);
        // Only the three scalar members and the length of Params are compared. The per-line
        // objects are checked through the exact text above.
        EXPECT_EQ(parsed.at("Plugin"), c.plugin);
        EXPECT_EQ(parsed.at("Method"), c.method);
        EXPECT_EQ(parsed.at("ID"), c.id);
        EXPECT_EQ(parsed.at("Params").size(), c.params.size());
    }
}

TEST(PluginJSON, ResultText) {
    TPluginResult result;
    result.SetResult("r");
    // An unset result still writes all four members as empty strings, in the order ID, Plugin,
    // Method, Result.
    EXPECT_EQ(result.AsJSONString(), R"({ "ID" : "", "Plugin" : "", "Method" : "", "Result" : "r" })");
}

// Member names are matched case-sensitively, and any member that is not known is skipped.
TEST(PluginJSON, ReadingAResult) {
    struct TCase {
        const char* title;
        std::string json;
        std::string id, plugin, method, result;
    } cases[] = {
        {"only ID and Result", R"({"ID" : "7", "Result" : "text"})", "7", "", "", "text"},
        {"any order, other members ignored", R"({"Result":"r","Extra":1,"Method":"m","Plugin":"p","ID":"i"})", "i", "p",
         "m", "r"},
        {"names in another case are other members", R"({"result" : "lost", "id" : "x"})", "", "", "", ""},
        {"escapes and UTF-8", R"({"Result" : "a\"b\\c\nd\u0041\u00e9 пароль"})", "", "", "", "a\"b\\c\ndAé пароль"},
        // A value of another type keeps its JSON text instead of being lost.
        {"a number and an object", R"({"ID" : 42, "Result" : {"k" : [1, true]}})", "42", "", "",
         R"({ "k" : [1, true] })"},
        {"null leaves the value", R"({"Result" : null})", "", "", "", ""},
        {"an empty object", "{}", "", "", "", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.title);
        TPluginResult result;
        // A value that is not a string is stored as its JSON text, in the library's own layout
        // with spaces; for example 42 becomes "42". A null value leaves the member empty.
        ASSERT_TRUE(result.LoadFromJSON(c.json));
        EXPECT_EQ(result.ID(), c.id);
        EXPECT_EQ(result.Plugin(), c.plugin);
        EXPECT_EQ(result.Method(), c.method);
        EXPECT_EQ(result.Result(), c.result);
    }
    // A missing member leaves what was there.
    TPluginResult kept;
    kept.SetID("before");
    // Reading only assigns the members that are present, so a record can be refilled in part.
    ASSERT_TRUE(kept.LoadFromJSON(R"({"Result" : "after"})"));
    EXPECT_EQ(kept.ID(), "before");
    EXPECT_EQ(kept.Result(), "after");
}

TEST(PluginJSON, TextThatIsNotAJSONObjectRaises) {
    // Each text fails as a single JSON object: an empty string, bare words, an array, a string, a
    // number, an unfinished object, or an object followed by trailing text.
    for (const std::string json : {"", "plain text", "[1, 2]", "\"text\"", "42", "{\"ID\" : ", "{} trailing"}) {
        SCOPED_TRACE(json);
        TPluginResult result;
        result.SetID("kept");
        EXPECT_THROW(result.LoadFromJSON(json), EjsonError);
        // A failed read leaves the record untouched, so nothing is assigned before the whole text
        // is accepted.
        EXPECT_EQ(result.ID(), "kept");
    }
}

// A plugin's reply may nest arrays and objects at will; turning a deep one into text would
// run the connection thread out of stack, so replies nested deeper than 256 levels are
// refused like text that is not JSON. Brackets inside strings are only characters.
TEST(PluginJSON, RepliesNestedTooDeeplyAreRefused) {
    // nested(n) yields n opening brackets followed by n closing ones. Inside the Result object,
    // nested(255) reaches the 256 levels that are still accepted, and nested(256) is one level too
    // many.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct Case {
        std::string json;
        bool accepted;
    } cases[] = {
        {"{\"Result\" : " + nested(255) + "}", true},  // 256 levels with the object
        {"{\"Result\" : " + nested(256) + "}", false},
        {"{\"Result\" : " + nested(200000) + "}", false},
        {"{\"Result\" : \"" + std::string(1000, '[') + "\"}", true},
        {"{\"Result\" : \"\\\"" + std::string(1000, '{') + "\"}", true},  // after an escaped quote
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 40));
        TPluginResult result;
        result.SetID("kept");
        if (c.accepted) {
            ASSERT_TRUE(result.LoadFromJSON(c.json));
            // A nested array is not a string, so Result holds its JSON text and cannot be empty.
            EXPECT_FALSE(result.Result().empty());
        } else {
            EXPECT_THROW(result.LoadFromJSON(c.json), EjsonError);
            EXPECT_EQ(result.ID(), "kept");
        }
    }
}

TEST(PluginJSON, JsonStringListTextHasNoFinalLineBreak) {
    TjsonStringList list;
    EXPECT_EQ(list.Text(), "");
    list.Add("a=1");
    list.Add("b");
    // The base class's Text, reached through a base reference, ends every line with CRLF,
    // including the last. The join without a final break only applies when Text is called on
    // TjsonStringList itself.
    EXPECT_EQ(list.Text(), "a=1\r\nb");
    EXPECT_EQ(static_cast<const TStringList&>(list).Text(), "a=1\r\nb\r\n");
}

// A record of its own, to see the streamers without the command's hook: a string list
// goes out as an array of its lines, and comes back line by line.
class TListRecord : public TjsonPersistent {
public:
    TListRecord() : FLines(std::make_unique<TjsonStringList>()) {}
    const std::string& Name() const { return FName; }
    void SetName(const std::string& v) { FName = v; }
    // The record owns the list; callers and the Lines property read and fill it through this
    // pointer, even on a const record.
    TStringList* Lines() const { return FLines.get(); }

    const TjsonProperties& Properties() const override {
        // The static table is built once, on the first call, and is shared by every TListRecord.
        // It is also shared by THookedRecord, which does not override Properties. Members are
        // written in table order, Name before Lines.
        static const TjsonProperties properties =
            jsonExtendProperties(TjsonPersistent::ClassProperties(),
                                 {jsonStringProperty<TListRecord>("Name", &TListRecord::Name, &TListRecord::SetName),
                                  jsonStringListProperty<TListRecord>("Lines", &TListRecord::Lines)});
        return properties;
    }

private:
    std::string FName;
    std::unique_ptr<TjsonStringList> FLines;
};

// Implements both hooks: writes Name in upper case and reads Name itself.
class THookedRecord : public TListRecord, public IjsonStreamProperty, public IjsonRestoreProperty {
public:
    void StreamProperty(const TObject* Sender, const TjsonPersistent& AObject, const TjsonProperty& Info,
                        TjsonValue& Res) override {
        ++Streamed;
        // Res already holds the value that was streamed, and the hook may replace it. It is called
        // for every property but changes only Name.
        if (Info.Name == "Name") Res = "NAME:" + Res.get<std::string>();
    }
    void RestoreProperty(const TObject* Sender, TjsonPersistent& AObject, const TjsonProperty& Info,
                         const TjsonValue& Value, bool& Handled) override {
        ++Restored;
        if (Info.Name == "Name") {
            SetName("hooked " + Value.get<std::string>());
            // Setting Handled skips the normal read for Name. Lines leaves Handled false, so it is
            // read as usual.
            Handled = true;
        }
    }
    int Streamed = 0;
    int Restored = 0;
};

TEST(PluginJSON, StringListsWithoutAHook) {
    TListRecord record;
    record.SetName("n");
    record.Lines()->Add("x=1");
    record.Lines()->Add("y");
    EXPECT_EQ(record.AsJSONString(), R"({ "Name" : "n", "Lines" : ["x=1", "y"] })");
    // With the options cleared, the string list is written as a single string: its lines joined by
    // CRLF, with no final break.
    record.Streamer().SetOptions(0);
    EXPECT_EQ(record.AsJSONString(), R"({ "Name" : "n", "Lines" : "x=1\r\ny" })");

    TListRecord back;
    // An array item may be a plain line or an object. {"q" : "2"} becomes "q=2", and a name with
    // an empty value becomes just the name.
    ASSERT_TRUE(back.LoadFromJSON(R"({ "Name" : "m", "Lines" : ["p", {"q" : "2"}, {"r" : ""}] })"));
    EXPECT_EQ(back.Name(), "m");
    EXPECT_EQ(back.Lines()->Items(), (std::vector<std::string>{"p", "q=2", "r"}));
}

TEST(PluginJSON, PropertyHooksAreUsedWhenImplemented) {
    THookedRecord record;
    record.SetName("n");
    EXPECT_EQ(record.AsJSONString(), R"({ "Name" : "NAME:n", "Lines" : [] })");
    EXPECT_EQ(record.Streamed, 2);  // once per property

    ASSERT_TRUE(record.LoadFromJSON(R"({ "Name" : "m", "Lines" : ["a"] })"));
    EXPECT_EQ(record.Name(), "hooked m");
    EXPECT_EQ(record.Lines()->Items(), std::vector<std::string>{"a"});  // not handled: read as usual
    EXPECT_EQ(record.Restored, 2);
}

TEST(PluginJSON, StreamingAndReadingAreTracedInTheHostLog) {
    TPluginResult result;
    result.SetID("5");
    {
        THostLogCapture log;
        const std::string text = result.AsJSONString();
        auto entries = log.Entries();
        // Each streaming call writes exactly two entries: a start trace and an end trace. The end
        // entry's Body carries the returned text.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_TRUE(entries[0].Has("[DataID: StartExecFunction AsJSONString]"));
        EXPECT_EQ(entries[0].SenderClass(), "TPluginResult");
        EXPECT_TRUE(entries[1].Has("[DataID: EndExecFunction AsJSONString]"));
        EXPECT_EQ(entries[1].Body, "Result: " + text + "\r\n");
    }
    {
        THostLogCapture log;
        ASSERT_TRUE(result.LoadFromJSON(R"({"ID" : "6"})"));
        auto entries = log.Entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_TRUE(entries[0].Has("[DataID: StartExecFunction LoadFromJSON]"));
        EXPECT_TRUE(entries[1].Has("[DataID: EndExecFunction LoadFromJSON]"));
        // LoadFromJSON traces its boolean outcome through ValueToText.
        EXPECT_EQ(entries[1].Body, "Result: " + ValueToText(TVarRec(true)) + "\r\n");
    }
    {
        // The end is traced also when reading fails.
        THostLogCapture log;
        EXPECT_THROW(result.LoadFromJSON("not json"), EjsonError);
        auto entries = log.Entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_TRUE(entries[1].Has("[DataID: EndExecFunction LoadFromJSON]"));
        // On failure the end entry records false before the EjsonError leaves LoadFromJSON.
        EXPECT_EQ(entries[1].Body, "Result: " + ValueToText(TVarRec(false)) + "\r\n");
    }
}

// The queries through a plugin host, with the demo plugin or a fixture installed as the plugin.
class PluginQueryTest : public ::testing::Test {
protected:
    // Releasing every library first ensures that a plugin left loaded by an earlier test does not
    // carry over. Host is declared after Dir and Installed, so it is destroyed before the plugin's
    // folder goes.
    void SetUp() override {
        THostLogCapture::File();
        FinalizeLibUtils();
        Host = std::make_unique<TPluginHost>(Dir.File("host.ini"));
    }
    // The release runs while Host still exists, so it can clear the host's bound procedures.
    void TearDown() override { FinalizeLibUtils(); }
    // The library is installed under the plugin's file name, and its folder becomes the only one
    // the library manager searches.
    void Load(const std::string& source) {
        Installed = std::make_unique<TInstalledPlugin>(source, PluginLibraryName);
        LibManager()->PathList().Clear();
        LibManager()->PathList().Add(Installed->Folder());
        ASSERT_TRUE(Host->LoadPlugin());
    }

    TTempDir Dir;
    std::unique_ptr<TInstalledPlugin> Installed;
    std::unique_ptr<TPluginHost> Host;
};

TEST_F(PluginQueryTest, CallPluginThroughTheDemoPlugin) {
    Load(KEXO_SAMPLE_PLUGIN_PATH);
    std::string id = "42", result;
    // CallPlugin builds the command from these arguments, sends it through the host, and reads the
    // reply into id and result. The ID comes back unchanged.
    ASSERT_TRUE(CallPlugin(*Host, "VOVidez", "Hash", {"Data=abc"}, id, result));
    EXPECT_EQ(id, "42");
    // This is the fixed digest that the demo plugin's Hash returns for the data "abc".
    EXPECT_EQ(result, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A reply without a Result member still counts as an answer: Result becomes empty.
    result = "stale";
    ASSERT_TRUE(CallPlugin(*Host, "VOVidez", "NoSuchMethod", {}, id, result));
    EXPECT_EQ(id, "42");
    EXPECT_EQ(result, "");
}

TEST_F(PluginQueryTest, AntifraudInformation) {
    Load(KEXO_SAMPLE_PLUGIN_PATH);
    // The returned text is the Result of the antifraud query. It is itself JSON describing the
    // plugin and its version.
    const std::string info = GetAntifrodInfo(*Host);
    auto parsed = nlohmann::json::parse(info);
    EXPECT_EQ(parsed.at("Plugin"), "npKexoPlugin");
    EXPECT_EQ(parsed.at("Version"), KEXO_SAMPLE_PLUGIN_VERSION);
}

TEST_F(PluginQueryTest, WhenThePluginCannotBeAsked) {
    std::string id = "kept", result = "kept";
    // Loaded by no one.
    EXPECT_FALSE(CallPlugin(*Host, "VOVidez", "GetVersion", {}, id, result));
    // When the host cannot process the command, GetAntifrodInfo gives an empty string and raises
    // nothing.
    EXPECT_EQ(GetAntifrodInfo(*Host), "");
    // A failing plugin.
    Load(KEXO_FIXTURE_QUERY_FAILS_PATH);
    EXPECT_FALSE(CallPlugin(*Host, "VOVidez", "GetVersion", {}, id, result));
    EXPECT_EQ(GetAntifrodInfo(*Host), "");
    // On failure, id and result keep their previous values.
    EXPECT_EQ(id, "kept");
    EXPECT_EQ(result, "kept");
}

TEST_F(PluginQueryTest, AReplyThatIsNotJSONReachesTheCaller) {
    Load(KEXO_FIXTURE_ECHO_PATH);  // answers "echo:" + the command
    std::string id = "kept", result = "kept";
    // The echo reply is not JSON, so the EjsonError from reading it passes through CallPlugin. The
    // id and result are left as they were.
    EXPECT_THROW(CallPlugin(*Host, "VOVidez", "GetVersion", {}, id, result), EjsonError);
    EXPECT_EQ(id, "kept");
    EXPECT_EQ(result, "kept");
    EXPECT_THROW(GetAntifrodInfo(*Host), EjsonError);
}

TEST_F(PluginQueryTest, ThePluginReceivesTheCommandText) {
    Load(KEXO_FIXTURE_ECHO_PATH);
    std::string reply;
    ASSERT_TRUE(Host->ProcessCommand(TPluginCommand("VOVidez", "AntifrodInfo", {}, "").AsJSONString(), reply));
    // The plugin receives the command exactly as AsJSONString wrote it, and the echo fixture only
    // prefixes "echo:".
    EXPECT_EQ(reply, R"(echo:{ "ID" : "", "Plugin" : "VOVidez", "Method" : "AntifrodInfo", "Params" : [] })");
}

}  // namespace
