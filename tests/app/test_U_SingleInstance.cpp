/*
 * These tests cover the single-instance channel: the byte encoding of argument lists sent from a
 * later copy to the first, its size limit, the instance name, and the rule that the channel folder
 * belongs to the user alone. The UniqueInstance fixture creates a Qt application and a channel
 * path inside a temporary folder. Its First() starts the listening copy and records each message
 * that arrives. Later copies find Start failing while the first holds the channel, and then use
 * SendToFirst. Delivery is asynchronous, so the tests wait with qWaitFor, which lets the event
 * loop run.
 */
#include "app/qt/U_SingleInstance.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "platform/Files.h"
#include "support/MainThreadPump.h"
#include "support/TempDir.h"
#include "support/TestEnvironment.h"

namespace {

TEST(InstanceMessage, ArgumentsSurviveTheWayThroughTheChannel) {
    // The cases cover an empty list, an empty argument, spaces, Cyrillic, quote and separator
    // characters, and one long argument.
    const std::vector<std::string> cases[] = {
        {}, {"exit"}, {"Exit", "two words", ""}, {"кириллица", "=;\"'"}, {std::string(1000, 'x')},
    };
    for (const auto& args : cases) {
        // The list starts non-empty to show that decoding replaces it instead of appending.
        std::vector<std::string> back{"left over"};
        EXPECT_TRUE(DecodeInstanceMessage(EncodeInstanceMessage(args), back));
        EXPECT_EQ(back, args);
    }
}

TEST(InstanceMessage, BytesThatAreNoMessageAreRefused) {
    std::vector<std::string> back;
    EXPECT_FALSE(DecodeInstanceMessage(std::string("exit"), back));  // cut off before its end
    // The limit is inclusive: exactly MaxInstanceMessageBytes bytes pass the size check, and one
    // byte more is refused.
    EXPECT_FALSE(DecodeInstanceMessage(std::string(MaxInstanceMessageBytes + 1, '\0'), back));
    EXPECT_TRUE(DecodeInstanceMessage(std::string(MaxInstanceMessageBytes, '\0'), back));
}

TEST(InstanceMessage, NameIsTheProgramFileAndTheUser) {
    // Only the file name of the program path is kept, joined to the user name with a dash.
    EXPECT_EQ(InstanceName("/opt/kexo/KexoPluginHost", "anna"), "KexoPluginHost-anna");
}

// Another user who can write the folder of the lock could take it first and keep the program
// from ever starting: the channel lives only in a folder of the user's own.
TEST(InstanceMessage, ChannelLivesInAFolderNoOtherUserCanWrite) {
    TTempDir dir;
    const std::string shared = dir.File("shared");
    ForceDirectories(shared);
    // Mode 01777 means world-writable with the sticky bit, the folder that must never be chosen.
    chmod(shared.c_str(), 01777);  // as /tmp
    const std::string own = dir.File("runtime");
    ForceDirectories(own);
    // Mode 0700 gives the owner alone access, which makes this the one runtime folder that is
    // accepted.
    chmod(own.c_str(), 0700);
    const struct {
        const char* name;
        std::optional<std::string> runtime;
        bool inRuntime;
    } cases[] = {
        {"the session's runtime folder", own, true},
        {"no runtime folder", std::nullopt, false},
        {"a runtime folder others can write", shared, false},
        {"a runtime folder that does not exist", dir.File("missing"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEnvGuard env;
        env.Set("XDG_RUNTIME_DIR", c.runtime);
        // With TMPDIR set to /tmp and the other temp variables cleared, a fallback must still
        // avoid /tmp itself.
        env.Set("TMPDIR", "/tmp");
        env.Set("TEMP", std::nullopt);
        env.Set("TMP", std::nullopt);
        env.Set("XDG_CACHE_HOME", dir.File("cache"));
        const std::string folder = ExtractFileDir(InstanceChannelPath("KexoPluginHost-anna"));
        // The exact location is fixed only for a usable runtime folder; otherwise any folder
        // passes that is neither /tmp nor the shared one and that IsOwnPrivateFolder accepts.
        if (c.inRuntime) {
            EXPECT_EQ(folder, own);
        }
        EXPECT_NE(folder, "/tmp");
        EXPECT_NE(folder, shared);
        EXPECT_TRUE(IsOwnPrivateFolder(folder)) << folder;
    }
}

// What a first copy received from later ones.
struct TReceived {
    int Count = 0;
    std::vector<std::vector<std::string>> Messages;
};

class UniqueInstance : public ::testing::Test {
protected:
    void SetUp() override { TestApplication(); }

    // The first copy, listening and recording what arrives.
    std::unique_ptr<TUniqueInstance> First() {
        auto first = std::make_unique<TUniqueInstance>(Channel);
        EXPECT_TRUE(first->Start());
        // ParamCount is the number of arguments received, which the tests check as 2 and then 0.
        first->SetOnOtherInstance([this](QObject*, int ParamCount, const std::vector<std::string>& Parameters) {
            Received.Count = ParamCount;
            Received.Messages.push_back(Parameters);
        });
        return first;
    }

    bool WaitForMessages(size_t n) {
        return QTest::qWaitFor([&] { return Received.Messages.size() >= n; }, kTestWaitMs);
    }

    TTempDir Dir;
    const std::string Channel = Dir.File("KexoPluginHost-test");
    TReceived Received;
};

TEST_F(UniqueInstance, LaterCopyFindsTheFirstAndHandsItsArguments) {
    auto first = First();
    TUniqueInstance later(Channel);
    // Start fails because the first copy already holds the channel, which tells this copy to send
    // instead.
    EXPECT_FALSE(later.Start());
    ASSERT_TRUE(later.SendToFirst({"exit", "two words"}));
    ASSERT_TRUE(WaitForMessages(1));
    EXPECT_EQ(Received.Count, 2);
    EXPECT_EQ(Received.Messages[0], (std::vector<std::string>{"exit", "two words"}));

    ASSERT_TRUE(later.SendToFirst({}));
    ASSERT_TRUE(WaitForMessages(2));
    EXPECT_EQ(Received.Count, 0);
}

TEST_F(UniqueInstance, LockAndSocketOfACopyThatDiedAreTakenOver) {
    // A copy that held the channel and ended without cleaning up.
    pid_t child = ::fork();
    if (child == 0) {
        TUniqueInstance dead(Channel);
        ::_exit(dead.Start() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The stale lock must be present for the takeover by First() to mean anything.
    ASSERT_TRUE(FileExists(Channel + ".lock"));

    auto first = First();
    // A copy that never called Start can still send.
    ASSERT_TRUE(TUniqueInstance(Channel).SendToFirst({"again"}));
    ASSERT_TRUE(WaitForMessages(1));
    EXPECT_EQ(Received.Messages[0], std::vector<std::string>{"again"});
}

TEST_F(UniqueInstance, OversizedMessageIsDroppedAndTheChannelStaysOpen) {
    auto first = First();
    {
        QLocalSocket flood;
        flood.connectToServer(QString::fromStdString(Channel));
        ASSERT_TRUE(flood.waitForConnected(kTestWaitMs));
        // The message is one byte over the limit, so the first copy is expected to disconnect this
        // socket.
        const std::string bytes(MaxInstanceMessageBytes + 1, '\0');
        flood.write(bytes.data(), static_cast<qint64>(bytes.size()));
        // The first copy hangs up on it.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // Each poll pushes pending bytes out and gives the socket a chance to notice the
                // hang-up.
                flood.waitForBytesWritten(10);
                return flood.state() == QLocalSocket::UnconnectedState;
            },
            kTestWaitMs));
    }
    // The channel still accepts new senders, and the flood left no recorded message behind.
    ASSERT_TRUE(TUniqueInstance(Channel).SendToFirst({"after"}));
    ASSERT_TRUE(WaitForMessages(1));
    EXPECT_EQ(Received.Messages, (std::vector<std::vector<std::string>>{{"after"}}));
}

TEST_F(UniqueInstance, NoFirstCopyMeansNoDelivery) {
    // With no first copy listening, sending fails within the 200 ms given.
    EXPECT_FALSE(TUniqueInstance(Channel).SendToFirst({"exit"}, 200));
}

}  // namespace
