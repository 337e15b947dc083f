#pragma once
// One-way pipes by descriptor number, for the "blocks" fixture plugin: it writes a byte to
// one descriptor when a command is inside and waits for a byte on another before it answers
// (FixturePlugin.cpp). The plugin and the test share the C library's table of descriptors,
// so the numbers mean the same on both sides (on Windows too: both use msvcrt's).

#include <string>

class TFixturePipe {
public:
    TFixturePipe();  // throws std::runtime_error when the system gives none
    ~TFixturePipe();
    TFixturePipe(const TFixturePipe&) = delete;
    TFixturePipe& operator=(const TFixturePipe&) = delete;

    int ReadEnd() const { return FEnds[0]; }
    int WriteEnd() const { return FEnds[1]; }
    // Waits up to waitMs for a byte and takes it; false when none came.
    bool TakeByte(int waitMs);
    // Writes one byte; false when it cannot.
    bool PutByte();

private:
    int FEnds[2] = {-1, -1};
};

// The blocks fixture's command: it reports on `enter` and waits on `leave`.
inline std::string BlockingCommand(const TFixturePipe& leave, const TFixturePipe& enter) {
    return "wait:" + std::to_string(leave.ReadEnd()) + ":" + std::to_string(enter.WriteEnd());
}
