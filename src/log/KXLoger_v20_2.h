#pragma once
// The logger core: producers append bytes to a buffer under the logger's lock, and a
// writer moves them to the log file in batches, either at once on the producer's thread
// (synchronous mode) or from a writer thread of its own (threaded mode). The writer picks
// the file (name template, date-dependent names, size limit, never appending to a file
// that holds data from elsewhere), creates folders and new files, repeats failed attempts
// and reports a final failure.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/KXThreads_v20_2.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

// Line end of every log text.
inline constexpr const char* LineEnd = "\r\n";

class EKXLoger : public Exception {
public:
    using Exception::Exception;
};

class TKXLoger;
class TKXLogerThread;

using TKXLogerErrorEvent = std::function<void(TKXLoger* Sender, const std::exception& E)>;
using TKXLogerNewFileEvent = std::function<void(TKXLoger* Sender, TFileStream& Stream)>;
using TKXLogerExpandFileNameEvent = std::function<void(const std::string& Template, std::string& Result)>;
using TKXLogerGetFileNameEvent =
    std::function<void(TKXLoger* Sender, const std::string& CurrentName, std::string& Result)>;

// Moves the logger's buffered bytes to the file. Its fields belong to the thread that
// flushes: the writer thread, or a producer that holds the logger's lock.
class TKXLogerWriter : public TObject {
public:
    explicit TKXLogerWriter(TKXLoger* ALoger);

    // One pass: take the logger's buffer and write it; a failure goes to HandleError.
    void Flush();
    bool HasData();

    // Steps of Flush.
    std::string GetFileName();
    // True when the just opened file is to be written from scratch: empty, exactly the
    // byte order mark, or not checkable. Takes the size the open read (TFileStream's
    // OpenedSize) and reads only a file of the mark's size.
    bool IsNewFile(TFileStream& File);
    // One attempt: one open of the file (created when missing), the look of IsNewFile, the
    // byte order mark and header when the file is new, one write of the batch, close. A
    // file is written only in a folder that no other user can replace (IsPrivateFolderPath,
    // looked at when the folder is first used and again after any failure), never through a
    // link, and only when it is the user's own; a refusal fails the attempt.
    void WriteToFile();
    void WriteWithRetry();

    TKXLoger* Loger() const { return FLoger; }
    bool NewFile() const { return FNewFile.load(); }
    void SetNewFile(bool Value) { FNewFile.store(Value); }
    std::string CurrentName() const;
    TDateTime LastDate() const { return FLastDate; }
    void SetLastDate(TDateTime Value) { FLastDate = Value; }
    std::string& Buffer() { return FBuffer; }

private:
    friend class TKXLoger;

    // What a file decision starts from, taken in one hold of the logger's name lock.
    struct TNameState {
        std::string FileName;
        std::string CurrentName;
        bool NewFile = false;
        uint8_t Period = 0;
        uint64_t Changes = 0;
    };
    // GetFileName when the state says a file is to be decided.
    std::string DecideFileName(const TNameState& State);
    // Opens, writes and closes; false, with nothing done, when the file could not be opened
    // because its folder may be missing (only asked when FolderMayBeMissing).
    bool AppendBatch(const std::string& Name, bool FolderMayBeMissing);
    // Clears NewFile and keeps the decided name (when there is one), unless SetFileName
    // came in meanwhile: its reset stands, and the next batch decides with the new name.
    void EndDecision(uint64_t Changes, const std::string* Decided);
    // SetFileName's reset; the caller holds the logger's name lock.
    void ResetName();

    TKXLoger* FLoger;          // not owned
    TDateTime FLastDate = -1;  // no date decided yet
    std::atomic<bool> FNewFile{true};
    // Guarded by the logger's name lock: SetFileName resets them from the owner's thread
    // while a writer thread may be deciding.
    std::string FCurrentName;
    uint64_t FNameChanges = 0;  // resets so far
    std::string FBuffer;
    // The folder last found private, so that a batch into it pays for no second look;
    // cleared by any failure. Used only by the thread that flushes.
    std::string FPrivateFolder;
};

// Shared between a logger and its writer thread, so that neither outlives what the other
// still touches: the thread frees itself, the logger may be destroyed right after the stop.
struct TKXLogerThreadControl {
    std::mutex Mutex;
    std::condition_variable Changed;
    TKXLogerThread* Thread = nullptr;  // the logger's WriterThread
    // Set while no writer thread runs. An event rather than the condition, so that the main
    // thread can serve synchronous calls while it waits: the writer thread may be asking it
    // to show the error dialog.
    TEvent Ended{true, true};
};

// The writer thread of threaded mode. It frees itself when its run ends.
class TKXLogerThread : public TThread {
public:
    TKXLogerThread(TKXLogerWriter* AWriter, std::shared_ptr<TKXLogerThreadControl> AControl);

    TKXLogerWriter* Writer() const { return FWriter; }
    // Time an idle writer sleeps before it looks for new bytes again.
    static constexpr int IdleMs = 100;

protected:
    void Execute() override;

private:
    TKXLogerWriter* FWriter;  // not owned
    std::shared_ptr<TKXLogerThreadControl> FControl;
};

class TKXLoger : public TKXThreadSafetyClass {
public:
    TKXLoger();
    ~TKXLoger() override;

    virtual void SetOnGetFileName(TKXLogerGetFileNameEvent Event);
    // Appends Count bytes to Buffer. Takes no lock: the caller holds Lock for a group of
    // calls that must stay together.
    virtual void WriteBuffer(const void* Bytes, int64_t Count);
    virtual void SetDefaults();
    virtual std::string ExpandFileName(const std::string& Template);

    void SetFileName(const std::string& Value);
    void SetActive(bool Value);
    void SetSynchronous(bool Value);

    int64_t BufferSize();
    void TakeBuffer();
    std::string CurrentFileName() const;
    void HandleError(const std::exception& E);
    void StartThread();
    void StopThread();

    // Properties.
    uint8_t FileNamePeriod() const { return FFileNamePeriod.load(); }
    bool Active() const { return FActive.load(); }
    bool Synchronous() const { return FSynchronous.load(); }
    std::string FileName() const;
    std::string LastError() const;
    void SetLastError(std::string Value);

    uint8_t ErrorAction() const { return FErrorAction; }
    void SetErrorAction(uint8_t Value) { FErrorAction = Value; }
    int RetryCount() const { return FRetryCount; }
    void SetRetryCount(int Value) { FRetryCount = Value; }
    int RetryDelay() const { return FRetryDelay; }
    void SetRetryDelay(int Value) { FRetryDelay = Value; }
    int MaxFileSize() const { return FMaxFileSize; }
    void SetMaxFileSize(int Value) { FMaxFileSize = Value; }
    bool WriteBOM() const { return FWriteBOM; }
    void SetWriteBOM(bool Value) { FWriteBOM = Value; }
    bool DeactivateOnError() const { return FDeactivateOnError; }
    void SetDeactivateOnError(bool Value) { FDeactivateOnError = Value; }

    const TKXLogerErrorEvent& OnError() const { return FOnError; }
    void SetOnError(TKXLogerErrorEvent Event) { FOnError = std::move(Event); }
    const TKXLogerNewFileEvent& OnNewFile() const { return FOnNewFile; }
    void SetOnNewFile(TKXLogerNewFileEvent Event) { FOnNewFile = std::move(Event); }
    const TKXLogerExpandFileNameEvent& OnExpandFileName() const { return FOnExpandFileName; }
    void SetOnExpandFileName(TKXLogerExpandFileNameEvent Event) { FOnExpandFileName = std::move(Event); }
    const TKXLogerGetFileNameEvent& OnGetFileName() const { return FOnGetFileName; }

    TKXLogerWriter* Writer() const { return FWriter.get(); }
    TKXLogerThread* WriterThread() const;

    // The finest date or time unit a file name template names (0 none ... 6 second).
    static uint8_t TemplatePeriod(std::string_view Template);

protected:
    // Switches the logger off and waits for the writer thread to drain. A class that
    // installs handlers on itself calls it first in its destructor, so the draining thread
    // never reaches a half-destroyed object.
    void Shutdown();

private:
    friend class TKXLogerWriter;

    // Waits until no writer thread runs.
    void WaitForWriterThreadEnd(std::unique_lock<std::mutex>& Lock);

    std::atomic<uint8_t> FFileNamePeriod{0};
    std::atomic<bool> FActive{false};
    TKXLogerErrorEvent FOnError;
    uint8_t FErrorAction = 1;
    mutable std::mutex FErrorLock;
    std::string FLastError;
    // Guards FileName and the writer's name state: SetFileName may run while a writer
    // thread decides its file.
    mutable std::mutex FNameLock;
    std::string FFileName;
    int FRetryCount = 5;
    int FRetryDelay = 500;
    int FMaxFileSize = 0;
    std::atomic<bool> FSynchronous{false};
    bool FWriteBOM = true;
    TKXLogerNewFileEvent FOnNewFile;
    TKXLogerExpandFileNameEvent FOnExpandFileName;
    bool FDeactivateOnError = true;
    TKXLogerGetFileNameEvent FOnGetFileName;
    std::string FBuffer;
    std::unique_ptr<TKXLogerWriter> FWriter;
    std::shared_ptr<TKXLogerThreadControl> FThreadControl;
};
