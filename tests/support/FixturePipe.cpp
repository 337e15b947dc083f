/*
 * Wraps one anonymous pipe as plain C-library descriptors on both POSIX and Windows. One side
 * signals with PutByte, and the other waits for that byte with a bounded TakeByte. Both ends are
 * closed when the object is destroyed.
 */
#include "support/FixturePipe.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

TFixturePipe::TFixturePipe() {
#ifdef _WIN32
    // A 256-byte buffer in binary mode, so no byte is translated on the way through.
    if (_pipe(FEnds, 256, _O_BINARY) != 0) throw std::runtime_error("no pipe");
#else
    if (pipe(FEnds) != 0) throw std::runtime_error("no pipe");
#endif
}

TFixturePipe::~TFixturePipe() {
    for (int fd : FEnds) {
#ifdef _WIN32
        _close(fd);
#else
        close(fd);
#endif
    }
}

bool TFixturePipe::TakeByte(int waitMs) {
    char byte;
#ifdef _WIN32
    // An anonymous pipe cannot be waited on: ask what it holds until the bound, then read
    // only what is there, so the read never blocks.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(FEnds[0]));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        DWORD available = 0;
        // A failing peek, such as one on a pipe whose writer is gone, ends the wait as "no byte".
        if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available > 0) return _read(FEnds[0], &byte, 1) == 1;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Polls every millisecond until the deadline, since nothing here can wake the waiter
        // earlier.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
#else
    pollfd p{FEnds[0], POLLIN, 0};
    // poll gives 1 only when this one descriptor is readable, and 0 on timeout or -1 on error. The
    // read then finds data and does not block.
    return ::poll(&p, 1, waitMs) == 1 && read(FEnds[0], &byte, 1) == 1;
#endif
}

bool TFixturePipe::PutByte() {
    // The value does not matter: TakeByte discards the byte and only its arrival counts.
    const char byte = 'x';
#ifdef _WIN32
    return _write(FEnds[1], &byte, 1) == 1;
#else
    return write(FEnds[1], &byte, 1) == 1;
#endif
}
