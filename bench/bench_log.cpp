// The host log's costs: a report with the log off (the common case), a report with the
// log on (synchronous: one open, write and close of the file per entry), and building
// one record without writing it. BareAppendReference is the floor a report with the log
// on is measured against: the same record bytes appended by a bare open (O_APPEND), write
// and close, without any of the host's checks of the file; AppendToFile is the platform's
// append with those checks. Compare the medians from one run, on a busy machine with
// interleaved repetitions:
//   KEXO_BENCH_ARGS="--benchmark_filter=HostLogOn\$|Append --benchmark_enable_random_interleaving=true"
//   ./scripts/bench.sh log

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/U_LogFile.h"
#include "platform/Files.h"

namespace {

std::string WorkDir;  // %AppData% and %Temp% of this run

class TPluginHost : public TObject {};

std::string IniFile() { return TKXPluginLogerBase::GetIniFileName(); }

// A new host log lifecycle, with the log on (file name given) or off.
void StartRun(const std::string& logFileName) {
    FinishHostLog();
    DeleteFile(IniFile());
    if (!logFileName.empty()) {
        ForceDirectories(ExtractFileDir(IniFile()));
        WriteFileAtomic(IniFile(), "[Log]\r\nFileName=" + logFileName + "\r\n");
    }
    InitHostLog();
}

void BM_HostLogOff(benchmark::State& state) {
    StartRun("");
    TPluginHost host;
    const std::string text = "Processing command...";
    for (auto _ : state) HostLog(&host, text, lkInfo);
    if (GetHostLog()->IsActive()) state.SkipWithError("the log should be off");
    FinishHostLog();
}
BENCHMARK(BM_HostLogOff);

// Bytes the entries of a run added to the file, per entry, so that the reference can be
// seen to write the same.
void CountBytesPerEntry(benchmark::State& state, int64_t bytes) {
    if (state.iterations() > 0)
        state.counters["bytes/entry"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_HostLogOn(benchmark::State& state) {
    const std::string file = WorkDir + "/logs/host.log";
    StartRun(file);
    TPluginHost host;
    const std::string text = "Processing command...";
    HostLog(&host, text, lkInfo);  // the new file and its header are not what is measured
    const int64_t before = FileSize(file);
    for (auto _ : state) HostLog(&host, text, lkInfo);
    if (!GetHostLog()->IsActive()) state.SkipWithError("the log should be on");
    CountBytesPerEntry(state, FileSize(file) - before);
    FinishHostLog();
    std::filesystem::remove_all(WorkDir + "/logs");
}
BENCHMARK(BM_HostLogOn);

// The bytes of one entry as BM_HostLogOn writes them.
std::string EntryBytes() {
    THostLoger log;
    TPluginHost host;
    const auto record = log.BuildRecord(&host, ttMessage, "Processing command...", {}, {});
    return record.Head + record.Body + LineEnd;
}

void BM_BareAppendReference(benchmark::State& state) {
    const std::string file = WorkDir + "/logs/bare.log";
    ForceDirectories(ExtractFileDir(file));
    const std::string bytes = EntryBytes();
    for (auto _ : state) {
        const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        const bool written = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (fd >= 0) close(fd);
        if (!written) {
            state.SkipWithError("the bare append failed");
            break;
        }
    }
    CountBytesPerEntry(state, FileSize(file));
    std::filesystem::remove_all(WorkDir + "/logs");
}
BENCHMARK(BM_BareAppendReference);

void BM_AppendToFile(benchmark::State& state) {
    const std::string file = WorkDir + "/logs/checked.log";
    ForceDirectories(ExtractFileDir(file));
    const std::string bytes = EntryBytes();
    for (auto _ : state) AppendToFile(file, bytes);
    CountBytesPerEntry(state, FileSize(file));
    std::filesystem::remove_all(WorkDir + "/logs");
}
BENCHMARK(BM_AppendToFile);

void BM_HostLogOnWithDetail(benchmark::State& state) {
    const std::string file = WorkDir + "/logs/host.log";
    StartRun(file);
    TPluginHost host;
    const std::string text = "Data:";
    const std::string detail(512, 'x');
    for (auto _ : state) HostLog(&host, text, lkDetail, detail);
    FinishHostLog();
    std::filesystem::remove_all(WorkDir + "/logs");
}
BENCHMARK(BM_HostLogOnWithDetail);

void BM_BuildRecord(benchmark::State& state) {
    THostLoger log;
    TPluginHost host;
    const std::string text = "Data:";
    const TKXNames names{"abc"};
    for (auto _ : state) {
        auto record = log.BuildRecord(&host, ttMessage, text, names, {});
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_BuildRecord);

}  // namespace

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kexo-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    WorkDir = pattern;
    // Neither the machine's settings nor its temporary folder take part.
    setenv("AppData", WorkDir.c_str(), 1);
    setenv("TEMP", WorkDir.c_str(), 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    FinishHostLog();
    std::filesystem::remove_all(WorkDir);
    return 0;
}
