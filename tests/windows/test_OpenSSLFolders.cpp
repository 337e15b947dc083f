// OpenSSL's DLLs as the program ships them: the folders compiled into them, from which they
// read their configuration file (which may name engines and providers to load), engines and
// provider modules, must be folders only administrators can write. A folder without a drive
// letter (a Unix path from the build) would be that path on whichever drive is current,
// where any user may make folders.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Strings.h"

TEST(WindowsOpenSSL, ReadsItsFilesOnlyFromUnderProgramFiles) {
    std::string programFiles;
    ASSERT_TRUE(GetEnvVar("ProgramFiles", programFiles));
    programFiles = IncludeTrailingPathDelimiter(NormalizePath(programFiles));
    ASSERT_EQ(programFiles.substr(1, 2), ":\\") << programFiles;
    for (int what : {OPENSSL_DIR, OPENSSL_ENGINES_DIR, OPENSSL_MODULES_DIR}) {
        // "OPENSSLDIR: \"C:/Program Files/Common Files/SSL\"", and so on.
        const std::string text = OpenSSL_version(what);
        SCOPED_TRACE(text);
        const size_t open = text.find('"'), close = text.rfind('"');
        ASSERT_TRUE(open != std::string::npos && close > open);
        const std::string folder = NormalizePath(text.substr(open + 1, close - open - 1));
        EXPECT_TRUE(SameText(folder.substr(0, programFiles.size()), programFiles));
        // One drive letter, at the start: a second one would make the path a name no folder has.
        EXPECT_EQ(folder.find(':', 2), std::string::npos);
    }
}
