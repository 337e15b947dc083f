#pragma once
// The seed corpus of a fuzzer, as its replay test reads it: each file through the fuzz entry
// of the test program (every fuzzer's header declares LLVMFuzzerTestOneInput).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/Files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

inline const uint8_t* FuzzBytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One seed of the corpus folder, by its file name.
inline std::string CorpusSeed(const std::string& AFolder, const std::string& AName) {
    return ReadWholeFile(AFolder + "/" + AName);
}

// Runs every file of the folder through the entry, which must answer 0; the number of files.
inline size_t ReplayCorpus(const std::string& AFolder) {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(AFolder)) {
        SCOPED_TRACE(entry.path().string());
        const std::string bytes = ReadWholeFile(entry.path().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(FuzzBytes(bytes), bytes.size()), 0);
        ++files;
    }
    return files;
}
