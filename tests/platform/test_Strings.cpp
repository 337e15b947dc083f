/*
 * Tests TStringList and the string helpers. Reading delimited text splits at the delimiter, trims
 * blanks, ends an unquoted item at a blank, and takes double-quoted items with doubled quotes
 * inside them. Writing quotes the empty item and items holding a blank, the delimiter, a quote or
 * a tab, and every written text reads back as the same entries. Further tests cover
 * case-insensitive lookup, name=value access, line ends in Text, and helpers for case, trimming,
 * hex and integers, plus the fixed-capacity TFixedText.
 */
#include <gtest/gtest.h>

#include "platform/Strings.h"

namespace {

// The stale entry is there so that each case also checks that SetDelimitedText replaces the
// previous contents rather than appending to them.
std::vector<std::string> Parse(std::string_view text, char delimiter = ';') {
    TStringList list;
    list.SetDelimiter(delimiter);
    list.Add("stale");  // reading replaces whatever was there
    list.SetDelimitedText(text);
    return list.Items();
}

// Empty text gives no item, while "a;b;" gives a trailing empty item. An unterminated quote keeps
// what follows it as the item.
TEST(StringListDelimited, ReadingRules) {
    struct Case {
        const char* text;
        std::vector<std::string> items;
    } cases[] = {
        {"", {}},
        {"a.example;;b.example", {"a.example", "", "b.example"}},
        {"a;b;", {"a", "b", ""}},
        {"  a ; b  ", {"a", "b"}},
        {"a b;c", {"a", "b", "c"}},  // a blank ends an unquoted item
        {"\"a b\";c", {"a b", "c"}},
        {"\"say \"\"hi\"\"\";x", {"say \"hi\"", "x"}},
        {"\"\"", {""}},
        {"\"a;b\"", {"a;b"}},
        {"\t\r\nsite.example:8443\r\n", {"site.example:8443"}},
        {"\"unterminated", {"unterminated"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Parse(c.text), c.items) << "text: " << c.text;
}

// The empty list writes nothing, and a single empty item writes a pair of quotes, so the two read
// back differently.
TEST(StringListDelimited, WritingRules) {
    struct Case {
        std::vector<std::string> items;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{""}, "\"\""},
        {{"a", "b"}, "a;b"},
        {{"a", "", "b"}, "a;;b"},
        {{"a b"}, "\"a b\""},
        {{"a;b", "c"}, "\"a;b\";c"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"tab\there"}, "\"tab\there\""},
    };
    for (const auto& c : cases) {
        TStringList list;
        list.SetDelimiter(';');
        for (const auto& s : c.items) list.Add(s);
        EXPECT_EQ(list.DelimitedText(), c.text);
        // Whatever is written reads back as the same entries.
        EXPECT_EQ(Parse(list.DelimitedText()), c.items) << "text: " << c.text;
    }
}

// Delete(0) removes "Site.Example", so the lowercase duplicate moves from index 2 to 1 and becomes
// the first match. An index past the end throws Exception.
TEST(StringList, IndexOfIgnoresCaseAndKeepsDuplicatesInOrder) {
    TStringList list;
    list.Add("Site.Example");
    list.Add("other");
    list.Add("site.example");
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.IndexOf("SITE.EXAMPLE"), 0);
    EXPECT_EQ(list.IndexOf("missing"), -1);
    list.Delete(0);
    EXPECT_EQ(list.IndexOf("SITE.EXAMPLE"), 1);
    EXPECT_THROW(list.Delete(5), Exception);
}

// Values matches names without regard to case and splits only at the first '=', so "Key=a=b" gives
// "a=b". A line without '=' has no value. SetValue rewrites a found line with the spelling given
// ("PORT=1"), appends when the name is missing, and removes the line when the value is empty.
TEST(StringList, NameValueAccess) {
    TStringList list;
    list.Add("Port=11754");
    list.Add("plain line");
    list.Add("Key=a=b");
    EXPECT_EQ(list.Values("port"), "11754");
    EXPECT_EQ(list.Values("key"), "a=b");
    EXPECT_EQ(list.Names(2), "Key");
    EXPECT_EQ(list.Values("plain line"), "");
    list.SetValue("PORT", "1");
    EXPECT_EQ(list[0], "PORT=1");
    list.SetValue("New", "v");
    EXPECT_EQ(list.Count(), 4);
    list.SetValue("new", "");
    EXPECT_EQ(list.IndexOfName("New"), -1);
}

// Reading accepts CRLF, LF and a lone CR. Writing ends every line with CRLF, the last one
// included. Empty text clears the list.
TEST(StringList, TextUsesCrLfAndReadsAnyLineEnd) {
    TStringList list;
    list.SetText("a\r\nb\nc\rd\r\n");
    EXPECT_EQ(list.Items(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(list.Text(), "a\r\nb\r\nc\r\nd\r\n");
    list.SetText("");
    EXPECT_EQ(list.Count(), 0);
}

TEST(StringHelpers, CaseAndTrimAndNumbers) {
    EXPECT_TRUE(SameText("Straße", "STRAßE"));  // only A-Z fold
    EXPECT_FALSE(SameText("ab", "abc"));
    // The leading \x01 is trimmed along with the blanks and line ends.
    EXPECT_EQ(Trim(std::string("\x01 a b \t\r\n")), "a b");
    EXPECT_EQ(FindText("xxHTTP://a", "http://"), 2u);
    // IntToHex pads to the given width but never truncates: 0x1F3A0 needs five digits, so all five
    // are kept.
    EXPECT_EQ(IntToHex(0x1F3A0, 4), "1F3A0");
    EXPECT_EQ(IntToHex(0xA, 4), "000A");
    // The characters on either side of the digit and letter ranges ('/', ':', '@', 'G', '`', 'g')
    // give -1.
    for (auto [c, value] : std::initializer_list<std::pair<char, int>>{{'0', 0},
                                                                       {'9', 9},
                                                                       {'a', 10},
                                                                       {'f', 15},
                                                                       {'A', 10},
                                                                       {'F', 15},
                                                                       {'/', -1},
                                                                       {':', -1},
                                                                       {'@', -1},
                                                                       {'G', -1},
                                                                       {'`', -1},
                                                                       {'g', -1}})
        EXPECT_EQ(HexDigitValue(c), value) << c;
    struct {
        const char* text;
        int expected;
    } ints[] = {
        {"42", 42},         {"-7", -7}, {"+3", 3}, {"abc", -1}, {"", -1}, {" 5", -1}, {"2147483647", 2147483647},
        {"2147483648", -1}, {"1e3", -1}};
    // The default is returned for a leading blank, an exponent, and 2147483648, which is one more
    // than the largest int.
    for (const auto& c : ints) EXPECT_EQ(StrToIntDef(c.text, -1), c.expected) << c.text;
    EXPECT_EQ(Format("%s-%d", "a", 5), "a-5");
}

// TFixedText<4> keeps at most four characters. Each Assign replaces the whole previous text, so
// "z" after "abcdef" leaves "z", not "zbcd".
TEST(FixedText, KeepsUpToItsCapacityAndIsReplacedWhole) {
    TFixedText<4> text;
    EXPECT_TRUE(text.Empty());
    for (auto [given, kept] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"ab", "ab"}, {"abcd", "abcd"}, {"abcdef", "abcd"}, {"z", "z"}, {"", ""}}) {
        text.Assign(given);
        EXPECT_EQ(text.View(), kept) << given;
        EXPECT_EQ(text.Empty(), kept.empty()) << given;
    }
}

}  // namespace
