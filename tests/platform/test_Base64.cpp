#include "platform/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64Decode, StandardVectorsAndWhatItSkips) {
    struct Case {
        std::string text, bytes;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"/+8A", std::string("\xFF\xEF\x00", 3)},
        // Outside the alphabet: skipped wherever it stands.
        {"Zm9v\r\nYmFy\n", "foobar"},
        {" Z m\t9 v ", "foo"},
        {"Zm9v!Yg-_=*=", "foob"},
        // The first '=' ends the data; padding may be missing or too long.
        {"Zm8=Zm8=", "fo"},
        {"Zm8", "fo"},
        {"Zg=====", "f"},
        // A single character left over makes no byte.
        {"Zm9vY", "foo"},
    };
    for (const Case& c : cases) EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
}

}  // namespace
