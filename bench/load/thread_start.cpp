// What a thread per connection costs: a connection worker's thread (the server's stack size)
// created, started, run with an empty body and joined, one after the other. Prints the median
// of several rounds in microseconds per thread, with the kept threads and without them.
//   thread_start [<threads per round> [<rounds>]]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/Thread.h"
#include "web/U_WebServer.h"

namespace {

class TEmpty : public TThread {
public:
    TEmpty() : TThread(true, ServerThreadStackSize) {}

protected:
    void Execute() override {}
};

double MedianMicrosPerThread(int threads, int rounds) {
    std::vector<double> perThread;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < threads; ++i) {
            TEmpty thread;
            thread.Start();
            thread.WaitFor();
        }
        const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
        perThread.push_back(spent.count() / threads);
    }
    std::sort(perThread.begin(), perThread.end());
    return perThread[perThread.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    SetThreadStackPoolEnabled(false);
    std::printf("fresh    %8.1f us per thread\n", MedianMicrosPerThread(threads, rounds));
    SetThreadStackPoolEnabled(true);
    std::printf("kept     %8.1f us per thread\n", MedianMicrosPerThread(threads, rounds));
    return 0;
}
