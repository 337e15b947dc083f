/*
 * Keeps the application title behind one mutex. Until SetApplicationTitle stores a title,
 * ApplicationTitle derives one from the program file's name.
 */
#include "platform/ProgramInfo.h"

#include <mutex>

namespace {
struct TTitleState {
    std::mutex Lock;
    bool Set = false;
    std::string Title;
};
TTitleState& TitleState() {
    static TTitleState state;
    return state;
}
}  // namespace

std::string ApplicationTitle() {
    TTitleState& state = TitleState();
    std::lock_guard<std::mutex> guard(state.Lock);
    if (state.Set) return state.Title;
    std::string name = ProgramFileName();
    name = name.substr(name.find_last_of("/\\") + 1);
    size_t dot = name.rfind('.');
    // A dot at position 0 keeps the whole name, so ".tool" stays ".tool", while "tool.bin" gives
    // "tool".
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

void SetApplicationTitle(std::string title) {
    TTitleState& state = TitleState();
    std::lock_guard<std::mutex> guard(state.Lock);
    state.Title = std::move(title);
    state.Set = true;
}
