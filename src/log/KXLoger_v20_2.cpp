#include "log/KXLoger_v20_2.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "platform/Strings.h"
#include "system/KXSysTools_v20_2.h"
#include "system/U_ThreadDialogs.h"

namespace {

// The writer thread running on this thread, if any: a final failure on the writer
// thread must not wait for the writer thread.
thread_local const TKXLogerThread* CurrentWriterThread = nullptr;

constexpr size_t WriterThreadStackSize = 4194304;

}  // namespace

// ---- TKXLogerWriter ----

TKXLogerWriter::TKXLogerWriter(TKXLoger* ALoger) : FLoger(ALoger) {}

std::string TKXLogerWriter::CurrentName() const {
    std::lock_guard<std::mutex> g(FLoger->FNameLock);
    return FCurrentName;
}

void TKXLogerWriter::EndDecision(uint64_t Changes, const std::string* Decided) {
    std::lock_guard<std::mutex> g(FLoger->FNameLock);
    if (Changes != FNameChanges) return;
    if (Decided) FCurrentName = *Decided;
    SetNewFile(false);
}

void TKXLogerWriter::ResetName() {
    FCurrentName.clear();
    SetNewFile(true);
    ++FNameChanges;
}

void TKXLogerWriter::Flush() {
    try {
        FLoger->TakeBuffer();
        if (!FBuffer.empty()) WriteWithRetry();
    } catch (const std::exception& E) {
        FLoger->HandleError(E);
    } catch (...) {
        FLoger->HandleError(EKXLoger("Unknown error"));
    }
}

bool TKXLogerWriter::HasData() { return !FBuffer.empty() || FLoger->BufferSize() > 0; }

std::string TKXLogerWriter::GetFileName() {
    TNameState state;
    {
        std::lock_guard<std::mutex> g(FLoger->FNameLock);
        const uint8_t period = FLoger->FileNamePeriod();
        // The file in use stays as long as no date or time is in its name and nothing asked
        // for a new decision: the common case, with nothing more to copy.
        if (period == 0 && !NewFile() && !FCurrentName.empty()) return FCurrentName;
        state = {FLoger->FFileName, FCurrentName, NewFile(), period, FNameChanges};
    }
    std::string name;
    try {
        name = DecideFileName(state);
    } catch (...) {
        EndDecision(state.Changes, nullptr);
        throw;
    }
    EndDecision(state.Changes, &name);
    return name;
}

std::string TKXLogerWriter::DecideFileName(const TNameState& State) {
    std::string current = State.CurrentName;
    if (State.NewFile && FLoger->OnGetFileName()) {
        // The template stands in for a name not decided yet.
        if (current.empty()) current = State.FileName;
        std::string result = current;
        FLoger->OnGetFileName()(FLoger, current, result);
        return result;
    }
    const uint8_t period = State.Period;
    bool due = State.NewFile || current.empty() || period >= 4;
    if (period >= 1 && period <= 3) {
        TDateTime today = DateOf(Now());
        if (!due) due = today != FLastDate;
        FLastDate = today;
    }
    if (!due) return current;

    std::string name = FLoger->ExpandFileName(State.FileName);
    // Never append to a file that holds data from elsewhere (an earlier run, another
    // program): take the first free numbered name beside it instead.
    if (!IsFileEmpty(name)) name = UniqueFileName(name);
    return name;
}

bool TKXLogerWriter::IsNewFile(TFileStream& File) {
    try {
        // The open's own check read the size (an append needs no seek to learn it); only a
        // file of exactly the mark's size is read.
        const int64_t size = File.OpenedSize();
        if (size < 0) return true;
        if (size != static_cast<int64_t>(UTF8BOM.size())) return size == 0;
        char head[UTF8BOM.size()];
        size_t got = 0;
        File.Seek(0, SEEK_SET);
        while (got < sizeof head) {
            size_t n = File.Read(head + got, sizeof head - got);
            if (n == 0) break;
            got += n;
        }
        return std::string_view(head, got) == UTF8BOM;
    } catch (...) {
        // A file that cannot be checked is written from scratch.
        return true;
    }
}

bool TKXLogerWriter::AppendBatch(const std::string& Name, bool FolderMayBeMissing) {
    bool opened = false;
    try {
        TFileStream file(Name, TFileStream::Mode::Append);
        opened = true;
        if (IsNewFile(file)) {
            // The check read a file holding only the byte order mark: it starts again.
            if (file.Position() > 0) file.SetSize(0);
            if (FLoger->WriteBOM()) file.Write(UTF8BOM);
            if (FLoger->OnNewFile()) FLoger->OnNewFile()(FLoger, file);
        }
        file.Write(FBuffer);
        FBuffer.clear();
        if (FLoger->MaxFileSize() > 0) SetNewFile(file.Size() >= FLoger->MaxFileSize());
        file.Close();
        return true;
    } catch (const std::exception& E) {
        if (!opened && FolderMayBeMissing) {
            auto* fileError = dynamic_cast<const EFileError*>(&E);
            if (fileError && IsNotFoundError(fileError->ErrorCode())) return false;
        }
        throw EKXLoger("Error write to file \"" + Name + "\": " + ExceptionMessage(E));
    } catch (...) {
        throw EKXLoger("Error write to file \"" + Name + "\": Unknown error");
    }
}

void TKXLogerWriter::WriteToFile() {
    const std::string name = GetFileName();
    const std::string dir = ExcludeTrailingPathDelimiter(ExtractFilePath(name));
    const std::string folder = dir.empty() ? std::string(".") : dir;
    // A folder found private stays so: no other user can replace it. The open creates a
    // missing file; only a folder not looked at yet, or a missing one, costs more.
    if (folder == FPrivateFolder) {
        try {
            if (AppendBatch(name, true)) return;
        } catch (...) {
            FPrivateFolder.clear();
            throw;
        }
    }
    FPrivateFolder.clear();
    if (!dir.empty() && !ForceDirectories(dir)) {
        int code = LastOSError();
        throw EKXLoger("Error create directory \"" + dir + "\" : " + SysErrorMessage(code));
    }
    // Looked at after creating it: a folder someone else made first in a shared place (or
    // a link planted there) is refused, not written through.
    std::string why;
    if (!IsPrivateFolderPath(folder, why)) throw EKXLoger("Error write to file \"" + name + "\": " + why);
    AppendBatch(name, false);
    FPrivateFolder = folder;
}

void TKXLogerWriter::WriteWithRetry() {
    const int count = FLoger->RetryCount();
    for (int attempt = 1; attempt <= count; ++attempt) {
        try {
            WriteToFile();
            return;
        } catch (const std::exception& E) {
            if (attempt == count) {
                FLoger->HandleError(E);
            } else {
                SleepMs(FLoger->RetryDelay());
                // A file held by another program must not block the log: decide anew.
                SetNewFile(true);
            }
        }
    }
}

// ---- TKXLogerThread ----

TKXLogerThread::TKXLogerThread(TKXLogerWriter* AWriter, std::shared_ptr<TKXLogerThreadControl> AControl)
    : TThread(true, WriterThreadStackSize), FWriter(AWriter), FControl(std::move(AControl)) {}

void TKXLogerThread::Execute() {
    CurrentWriterThread = this;
    try {
        // A stop request is honoured only once everything pending has been written.
        while (!Terminated() || FWriter->HasData()) {
            FWriter->Flush();
            if (!FWriter->HasData() && !Terminated()) {
                std::unique_lock<std::mutex> lk(FControl->Mutex);
                FControl->Changed.wait_for(lk, std::chrono::milliseconds(IdleMs), [this] { return Terminated(); });
            }
        }
    } catch (...) {
    }
    CurrentWriterThread = nullptr;
    // Last touch of the logger's state: after this the logger may be gone.
    std::lock_guard<std::mutex> g(FControl->Mutex);
    FControl->Thread = nullptr;
    FControl->Ended.SetEvent();
}

// ---- TKXLoger ----

TKXLoger::TKXLoger()
    : FWriter(std::make_unique<TKXLogerWriter>(this)), FThreadControl(std::make_shared<TKXLogerThreadControl>()) {
    SetDefaults();
}

TKXLoger::~TKXLoger() { Shutdown(); }

void TKXLoger::Shutdown() {
    SetActive(false);
    // Also when a final failure already switched the logger off: its thread may still be
    // on its way out and must be gone before the writer is freed.
    StopThread();
}

void TKXLoger::SetDefaults() {
    FFileNamePeriod = 0;
    FActive = false;
    FOnError = nullptr;
    FErrorAction = 1;
    SetLastError({});
    {
        std::lock_guard<std::mutex> g(FNameLock);
        FFileName = "C:\\Log.log";
    }
    FRetryCount = 5;
    FRetryDelay = 500;
    FMaxFileSize = 0;
    FSynchronous = false;
    FWriteBOM = true;
    FOnNewFile = nullptr;
    FOnExpandFileName = nullptr;
    FDeactivateOnError = true;
    FOnGetFileName = nullptr;
}

void TKXLoger::SetOnGetFileName(TKXLogerGetFileNameEvent Event) { FOnGetFileName = std::move(Event); }

void TKXLoger::WriteBuffer(const void* Bytes, int64_t Count) {
    if (Count > 0) FBuffer.append(static_cast<const char*>(Bytes), static_cast<size_t>(Count));
}

int64_t TKXLoger::BufferSize() {
    TKXLockGuard g(*this);
    return static_cast<int64_t>(FBuffer.size());
}

void TKXLoger::TakeBuffer() {
    TKXLockGuard g(*this);
    FWriter->Buffer().swap(FBuffer);
    FBuffer.clear();
}

std::string TKXLoger::ExpandFileName(const std::string& Template) {
    if (FOnExpandFileName) {
        std::string result = Template;
        FOnExpandFileName(Template, result);
        return result;
    }
    return ExpandPathVars(Template);
}

std::string TKXLoger::CurrentFileName() const { return FWriter->CurrentName(); }

std::string TKXLoger::FileName() const {
    std::lock_guard<std::mutex> g(FNameLock);
    return FFileName;
}

std::string TKXLoger::LastError() const {
    std::lock_guard<std::mutex> g(FErrorLock);
    return FLastError;
}

void TKXLoger::SetLastError(std::string Value) {
    std::lock_guard<std::mutex> g(FErrorLock);
    FLastError = std::move(Value);
}

uint8_t TKXLoger::TemplatePeriod(std::string_view Template) {
    static constexpr struct {
        char Letter;
        uint8_t Unit;
    } units[] = {{'S', 6}, {'N', 5}, {'H', 4}, {'D', 3}, {'M', 2}, {'Y', 1}};
    uint8_t period = 0;
    size_t pos = 0;
    for (;;) {
        size_t open = Template.find('%', pos);
        if (open == std::string_view::npos) break;
        size_t close = Template.find('%', open + 1);
        if (close == std::string_view::npos) break;
        std::string_view var = Template.substr(open + 1, close - open - 1);
        pos = close + 1;

        std::string_view name = var, format;
        if (size_t bar = var.find('|'); bar != std::string_view::npos) {
            name = var.substr(0, bar);
            format = var.substr(bar + 1);
        }
        if (format.empty()) {
            if (SameText(name, "Date"))
                format = "yyyymmdd";
            else if (SameText(name, "Time"))
                format = "hhhhss";
            else if (SameText(name, "DateTime"))
                format = "yyyymmdd_hhnnss";
        }
        if (format.empty()) continue;
        std::string upper = UpperCase(format);
        for (const auto& u : units) {
            if (upper.find(u.Letter) != std::string::npos) {
                if (u.Unit > period) period = u.Unit;
                break;
            }
        }
    }
    return period;
}

void TKXLoger::SetFileName(const std::string& Value) {
    std::lock_guard<std::mutex> g(FNameLock);
    if (SameText(Value, FFileName)) return;
    FFileName = Value;
    FFileNamePeriod = TemplatePeriod(Value);
    FWriter->ResetName();
}

void TKXLoger::SetActive(bool Value) {
    if (FActive.exchange(Value) == Value) return;
    if (!Value || Synchronous())
        StopThread();
    else
        StartThread();
}

void TKXLoger::SetSynchronous(bool Value) {
    if (FSynchronous.exchange(Value) == Value) return;
    if (!Value) {
        if (Active()) StartThread();
    } else {
        // Two threads flushing through the one writer would share its file and buffer:
        // let the writer thread drain and end, from now on the producers write.
        StopThread();
    }
}

void TKXLoger::StartThread() {
    std::unique_lock<std::mutex> lk(FThreadControl->Mutex);
    while (TKXLogerThread* running = FThreadControl->Thread) {
        if (!running->Terminated() || running == CurrentWriterThread) return;
        // A thread that was asked to stop is still draining: let it finish first.
        WaitForWriterThreadEnd(lk);
    }
    // The thread frees itself when its run ends.
    auto* thread = new TKXLogerThread(FWriter.get(), FThreadControl);
    thread->SetFreeOnTerminate(true);
    FThreadControl->Thread = thread;
    FThreadControl->Ended.ResetEvent();
    try {
        thread->Start();
    } catch (...) {
        // No writer thread to be had: the producers write themselves rather than
        // buffering without end.
        FThreadControl->Thread = nullptr;
        FThreadControl->Ended.SetEvent();
        delete thread;
        FSynchronous = true;
    }
}

void TKXLoger::WaitForWriterThreadEnd(std::unique_lock<std::mutex>& Lock) {
    // The control outlives this wait even when the thread is the last to let go of it.
    std::shared_ptr<TKXLogerThreadControl> control = FThreadControl;
    Lock.unlock();
    // On the main thread this keeps serving synchronous calls: a final failure of the
    // draining writer thread may be waiting for its error dialog there.
    WaitForSynchronizing({&control->Ended}, INFINITE_WAIT);
    Lock.lock();
}

void TKXLoger::StopThread() {
    std::unique_lock<std::mutex> lk(FThreadControl->Mutex);
    TKXLogerThread* thread = FThreadControl->Thread;
    if (!thread) return;
    thread->Terminate();
    FThreadControl->Changed.notify_all();
    if (thread == CurrentWriterThread) return;
    while (FThreadControl->Thread) WaitForWriterThreadEnd(lk);
}

TKXLogerThread* TKXLoger::WriterThread() const {
    std::lock_guard<std::mutex> g(FThreadControl->Mutex);
    return FThreadControl->Thread;
}

void TKXLoger::HandleError(const std::exception& E) {
    const std::string message = ExceptionMessage(E);
    try {
        if (FOnError) {
            FOnError(this, E);
        } else if (FErrorAction == 0) {
            // Dialogs belong to the main thread; a writer thread waits there for the answer.
            ThreadMessageDlg("Object: " + ClassName(),
                             "Error write log to file \"" + FileName() + "\":" + LineEnd + message, mtError,
                             DlgButtons({mbOK}));
        } else if (FErrorAction == 1) {
            SetLastError(message);
        }
    } catch (...) {
        // A failing handler must not turn a log failure into a failure of the caller.
    }
    if (FDeactivateOnError) SetActive(false);
}
