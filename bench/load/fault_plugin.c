/* A plugin that fails the way a broken crypto plugin can, for bench/faults.sh: a command
 * containing "Crash" dies of a segmentation fault inside the host, one containing "Hang"
 * never returns, and any other gets a small reply. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static const char kReply[] = "{\"Result\":\"ok\"}";

static void Misbehave(const char* command, int32_t size) {
    if (!command || size < 1) return;
    if (memmem(command, (size_t)size, "Crash", 5)) raise(SIGSEGV);
    if (memmem(command, (size_t)size, "Hang", 4))
        for (;;) pause();
}

EXPORT int32_t WS_Initialize(void) { return 0; }

EXPORT int32_t WS_Execute(const char* Command, int32_t CommandSize, char* Reply, int32_t ReplySize) {
    Misbehave(Command, CommandSize);
    if (Reply && ReplySize > 0)
        memcpy(Reply, kReply, (size_t)ReplySize < sizeof kReply - 1 ? (size_t)ReplySize : sizeof kReply - 1);
    return (int32_t)(sizeof kReply - 1);
}

EXPORT int32_t WS_ExecuteEx(const char* Command, int32_t CommandSize, char* Reply, int32_t* ReplySize, int32_t Mode) {
    if (!ReplySize) return -1;
    if (Mode == 1) {
        Misbehave(Command, CommandSize);
        *ReplySize = (int32_t)(sizeof kReply - 1);
        return 0;
    }
    if (Mode != 2 || !Reply || *ReplySize < (int32_t)(sizeof kReply - 1)) return -4;
    memcpy(Reply, kReply, sizeof kReply - 1);
    return 0;
}

EXPORT int32_t WS_Shutdown(void) { return 0; }
