#pragma once
// What each system's thread unit takes from the part both systems share (platform/Thread.cpp).

#include <string>

class TThread;

// Runs a thread's body (`execute`, which calls its Execute) and then its OnTerminate, on the
// thread itself. This is the thread's boundary: nothing that escapes either may end the
// process. What escaped the body is kept in `fatalMessage` (its message, else its class's
// name); what escaped OnTerminate only when the body left nothing there.
void RunThreadBody(TThread* thread, void (*execute)(TThread*), std::string& fatalMessage);
