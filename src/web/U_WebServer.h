#pragma once
// The local web server: two listeners on the loopback interface (plain HTTP and HTTPS),
// one worker thread per accepted connection serving exactly one request, the HTTP/1.0
// framing of the request and the reply, and the route table with its handlers.
//
// Listeners are created and stopped by the plugin host; workers free themselves when their
// request is served. The route table, the test pages and the reports are made by
// InitializeWebServer before any listener exists and only read afterwards.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Object.h"
#include "platform/PortOwner.h"
#include "platform/Socket.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "settings/U_Settings.h"

// Stack of every listener and worker thread.
inline constexpr size_t ServerThreadStackSize = 4 * 1024 * 1024;
// How long a listener waits for a connection before it looks at its terminated flag again:
// a stop takes at most about this long.
inline constexpr int DefaultListenPollMs = 1000;

// Longest request line or header line. A page's request lines are a few hundred bytes; a
// peer sending more is not a browser, and an endless line must not take all the memory.
inline constexpr size_t MaxRequestLineBytes = 64 * 1024;
// Most header bytes of one request, all lines together (line ends not counted). Browsers
// send a few KiB; this keeps a connection that sends header lines without end bounded.
inline constexpr size_t MaxRequestHeaderBytes = 256 * 1024;
// Largest request body taken. A plugin command carries the data to sign, a document of a
// few MiB at most, as Base64; 32 MiB leaves room for that and keeps one request from taking
// the memory of many. A larger body is refused with 413 before a byte of it is read.
inline constexpr int64_t MaxRequestBodyBytes = 32 * 1024 * 1024;
// Largest reply of the plugin taken. A reply carries what a command asked for: a signature,
// a certificate, at most the command's own data signed or encrypted and in Base64 again, a
// little more than the command. Twice the largest body leaves room for that. A plugin naming
// a larger size is refused (500) after its size query, before the reply is fetched.
inline constexpr int64_t MaxReplyBodyBytes = 2 * MaxRequestBodyBytes;
// Most bytes of requests all connections together hold at once: the bodies, counted as they
// arrive, and the replies, counted from the moment their size is known until they are sent.
// One budget for both, because the host's memory is what it bounds, and a command's body and
// its reply are held at the same time; two budgets would let a flood of unread replies take
// as much again as one of bodies. A page sends one command at a time; four of the largest
// bodies at once is far beyond what pages do, and keeps the host (36 MB at rest) well under
// half a gigabyte however many trusted connections send or leave their replies unread. A
// body or a reply that would pass it is refused with 503.
inline constexpr int64_t MaxHeldRequestBytes = 4 * MaxRequestBodyBytes;
static_assert(MaxRequestBodyBytes + MaxReplyBodyBytes <= MaxHeldRequestBytes,
              "a lone request with the largest body and reply must fit the budget");
// Bytes held at once that make a burst: once the requests of all connections held this much,
// the memory they leave is given back to the system (ReturnFreeMemory) when they have fallen
// below a quarter of it. The allocator keeps freed blocks for reuse, which after a burst of
// large replies is hundreds of MB for good; after less, what it keeps is not worth a walk
// through the whole heap.
inline constexpr int64_t HeldBurstBytes = MaxRequestBodyBytes;
// Longest time from a connection's accept to the last byte of its request (the TLS
// handshake, the request line, the header lines and the body), the user's answer to a
// trust question not counted. The per-wait time-out alone lets a client that sends a byte
// now and then keep its worker for good; on loopback a whole request takes milliseconds.
inline constexpr int DefaultRequestDeadlineMs = 60 * 1000;
// Longest time a whole reply may take to leave, its first byte to its last. A browser takes a
// reply as fast as loopback carries it (the largest in well under a second); with only the
// time-out of each wait, a client taking a few bytes now and then would hold the worker and
// the reply's memory for good. A minute, as for the request.
inline constexpr int DefaultReplyDeadlineMs = 60 * 1000;
// Most connections served at once, both listeners together. A browser opens six per host
// and 256 in all; every connection costs a thread. At the limit the connection idle
// longest among those still sending their request is closed for a new one; when none is,
// new connections wait in the listen backlog until a worker ends.
inline constexpr int DefaultMaxConnections = 256;
// After a reply to a request whose body was not taken (a refusal, a route without a body),
// what the client still sends is read and dropped, at most this long and this much, so
// that closing the connection does not reset it before the client read the reply.
inline constexpr int DefaultDiscardWaitMs = 1000;
inline constexpr size_t MaxDiscardedBodyBytes = 1024 * 1024;

class ThttpThread;

class TReplyRoom;

// What the routes need of the host the listeners serve (the plugin host), handed to each
// listener when it is made and by it to every worker: the web server knows nothing above it.
// Every hook may be called from many workers at once; the host outlives the workers that call
// them (the end of the process waits for them, or keeps the host for those it cannot end).
// The listener's activity mark is its OnAccept.
struct TWebHost {
    // Runs a plugin command: the body in, the plugin's reply out; the reply's room is taken
    // once the plugin named its size. False: the command failed (500).
    std::function<bool(const std::string& ACommand, std::string& AReply, TReplyRoom& ARoom)> RunCommand;
    // The trusted domains of the gate before the preflight and the plugin command.
    TDomainListPlus* DomainList = nullptr;
    // The "Server: " header's value.
    std::function<std::string()> AgentName;
    // The status text of the status page.
    std::function<std::string()> StatusText;
    // The plugin's antifraud information; empty when the plugin could not be asked.
    std::function<std::string()> AntifrodInfo;
};

// One request as its worker read it, for its route's handler.
struct TWebRequest {
    std::string Method;
    std::string URI;
    // The protocol word ("HTTP/1.1"); empty for a request line without one, which gets a
    // reply without header lines.
    std::string Protocol;
    // The request's header lines, as received.
    TStringList Headers;
    // The body, when the route takes one.
    std::string Body;
    // The host of the listener that accepted the connection; never null in a handler.
    const TWebHost* Host = nullptr;
    // The room of the reply, for a handler that knows its reply's size before making it.
    TReplyRoom* Room = nullptr;
};

// What a handler answers. The worker frames it: the status line, these header lines, then
// the framing lines of its own (length, date, server); the body is sent only with 200.
struct TWebReply {
    int Status = 500;
    // The reply's own header lines; none of the request's unless a handler puts it here.
    TStringList Headers;
    std::string Body;
    // False: the body stays out of the log (a file's bytes).
    bool LogBody = true;
};

// A route handler.
using TRequestProcessor = TWebReply (*)(const TWebRequest& ARequest);

// A route: the handler of a method and a path, and what it needs before it runs.
struct TRoute {
    std::string Method;
    // The whole request target; "*" stands for every path some route has.
    std::string Path;
    TRequestProcessor Processor = nullptr;
    // Behind the trusted-domain gate, passed before the body is read (a page of another
    // origin reads the reply: the preflight and the plugin command).
    bool Gated = false;
    // The handler takes the request body (the plugin command and the test enrolment).
    bool ReadsBody = false;
};

// What a request leads to, decided from its line and header lines alone: no byte of a body
// is read before its route and, where the route has one, the trusted-domain gate allow it.
struct TRouteDecision {
    // The handler, or nullptr when none runs; then Status is the reply's (403, 404, 405).
    TRequestProcessor Processor = nullptr;
    int Status = 500;
    bool Gated = false;
    bool UsesBody = false;
};

// How long a listener and its workers wait, and how much they take; the defaults are those
// of the running host, tests pass small ones.
struct TServerTimes {
    // Each wait for request bytes (and, on HTTPS, for the handshake).
    int ReadWaitMs = DefaultSocketWaitMs;
    int ListenPollMs = DefaultListenPollMs;
    // A whole request, from the accept to its last byte.
    int RequestDeadlineMs = DefaultRequestDeadlineMs;
    int MaxConnections = DefaultMaxConnections;
    int64_t MaxBodyBytes = MaxRequestBodyBytes;
    int64_t HeldBudgetBytes = MaxHeldRequestBytes;
    int DiscardWaitMs = DefaultDiscardWaitMs;
    int64_t MaxReplyBytes = MaxReplyBodyBytes;
    // A whole reply, its first byte to its last.
    int ReplyDeadlineMs = DefaultReplyDeadlineMs;
};

// Connections whose worker exists (both listeners), and the bytes of request bodies and
// replies they hold (the budget of all connections).
int ServerConnectionCount();
int64_t HeldRequestBytes();

// Bytes one request holds in the budget of all connections: counted before the memory is
// taken, given back by Release (once the memory is gone) and at the latest by the destructor.
// When the bytes all connections hold fall back after a burst (HeldBurstBytes), the release
// gives the freed memory back to the system. Used by one thread at a time.
class THeldBytes {
public:
    explicit THeldBytes(int64_t ABudgetBytes) : FBudgetBytes(ABudgetBytes) {}
    ~THeldBytes() { Release(); }
    THeldBytes(const THeldBytes&) = delete;
    THeldBytes& operator=(const THeldBytes&) = delete;
    // Counts ABytes more, unless all connections would then hold more than the budget: false
    // then, with nothing counted.
    bool Take(int64_t ABytes);
    void Release();
    int64_t Count() const { return FCount; }

private:
    int64_t FBudgetBytes;
    int64_t FCount = 0;
};

// The room of one request's reply: how large it may be, and its count in the budget of all
// connections until it is sent. A handler that learns its reply's size before it makes the
// reply (the plugin command, after the plugin's size query) takes the room first, so that a
// reply over either bound is refused before its memory is taken; the worker counts a reply a
// handler made without asking, and gives the room back once the reply has left.
class TReplyRoom {
public:
    TReplyRoom(int64_t AMaxBytes, int64_t ABudgetBytes) : FMaxBytes(AMaxBytes), FHeld(ABudgetBytes) {}
    int64_t MaxBytes() const { return FMaxBytes; }
    // Counts ABytes more of the reply; false when all connections would then hold more than
    // the budget, and Refused from then on (the reply is answered with 503).
    bool Take(int64_t ABytes);
    bool Refused() const { return FRefused; }
    int64_t Count() const { return FHeld.Count(); }
    void Release() { FHeld.Release(); }

private:
    int64_t FMaxBytes;
    THeldBytes FHeld;
    bool FRefused = false;
};

// Who owns the client's end of an accepted connection (the platform's FindPeerOwner unless
// tests install another, to give each answer). The listeners serve only programs of the
// host's own user. Set while no listener runs; nullptr: the platform's again.
using TPeerOwnerLookup = TPeerOwner (*)(int AConnection);
void SetPeerOwnerLookup(TPeerOwnerLookup ALookup);

// The plain HTTP listener: a thread that accepts connections on the loopback addresses
// (127.0.0.1 and ::1) and the port of its settings, closes those of other users' programs
// before reading a byte, and hands each other one to a new worker.
class ThttpDaemon : public TThread {
public:
    // Starts listening at once on its own thread; never fails because of the network (a
    // socket failure at either address is logged as "Socket error (<n>)" and the thread ends).
    // AHost: what its workers' routes need (a listener without one serves no route that
    // needs it: such a request ends with an exception entry and no reply).
    ThttpDaemon(TDaemonSettings* ADaemonSettings, TNotifyEvent AOnAccept, const TServerTimes& ATimes,
                std::shared_ptr<const TWebHost> AHost);
    // Stops the thread (at most about ListenPollMs) and closes the listening socket.
    ~ThttpDaemon() override;

    void SetOnAccept(TNotifyEvent AOnAccept);
    TDaemonSettings* DaemonSettings() const { return FDaemonSettings; }
    const TServerTimes& Times() const { return FTimes; }
    const std::shared_ptr<const TWebHost>& Host() const { return FHost; }

    // Waits until the listener tried to open its sockets; true when it listens. Port(): the
    // port it listens on at both addresses (the one the system picked for port 0), 0 when it
    // does not.
    bool WaitOpened(int timeoutMs);
    int Port() const { return FPort.load(); }

protected:
    // For a derived listener: the constructor without the start. The derived constructor
    // starts the thread once the whole object is in place, as the thread calls its overrides.
    struct NoStart {};
    ThttpDaemon(TDaemonSettings* ADaemonSettings, TNotifyEvent AOnAccept, const TServerTimes& ATimes,
                std::shared_ptr<const TWebHost> AHost, NoStart);
    void Execute() override;
    bool OpenListener();
    // At the connection limit, for a connection just accepted: true once a slot is free for
    // it (the connection idle longest among those still sending their request was closed, or
    // a request ended); false when it is to be closed (it sent nothing, or the listener stops).
    bool MakeRoom(TTcpSocket& AConnection);
    // Makes the worker of an accepted connection, which runs at once and frees itself.
    virtual void CreateThread(std::unique_ptr<TTcpSocket> AConnection);
    // True when the connection's client is a program of the host's own user (or the system
    // names no owner at all); otherwise it is to be closed unread, with an entry at most
    // every so often.
    bool AdmitConnection(TTcpSocket& AConnection);

private:
    TDaemonSettings* FDaemonSettings;
    std::unique_ptr<TLoopbackListener> FListener;
    std::mutex FOnAcceptLock;
    TNotifyEvent FOnAccept;
    TServerTimes FTimes;
    std::shared_ptr<const TWebHost> FHost;
    std::atomic<int> FPort{0};
    std::atomic<bool> FListening{false};
    TEvent FOpened{true, false};
    // The "new connections wait" entry is written once per time the limit is reached.
    bool FFullLogged = false;
    // Connections closed at the limit since the last entry that said so, and its time.
    struct TClosedForRoom {
        int64_t Count = 0;
        std::chrono::steady_clock::time_point EntryTime{};
    };
    TClosedForRoom FClosedIdle, FClosedSilent;
    // Connections refused as another user's, and those whose owner was not found.
    TClosedForRoom FRefusedOther, FRefusedUnknown;
    // The entry that the system names no owners is written once.
    bool FNoOwnerLogged = false;
    // Counts one more closed connection; true when an entry about them is due (the first, and
    // then at most one every ClosedForRoomEntryMs).
    static bool EntryDue(TClosedForRoom& AClosed);
    void NoteClosedForRoom(TClosedForRoom& AClosed, const std::string& AText, const std::string& ADetail = {});
};

// The HTTPS listener: the same, with workers that run the TLS handshake first.
class TsslDaemon : public ThttpDaemon {
public:
    TsslDaemon(TDaemonSettings* ADaemonSettings, TNotifyEvent AOnAccept, const TServerTimes& ATimes,
               std::shared_ptr<const TWebHost> AHost);

protected:
    void CreateThread(std::unique_ptr<TTcpSocket> AConnection) override;
};

// Stops a listener and frees it: no more OnAccept, the thread told to end and waited for.
// Workers it started are not touched.
void StopDaemon(std::unique_ptr<ThttpDaemon>& ADaemon);

// The worker of one connection: reads one request, dispatches it, sends the reply, ends
// and frees itself (closing the connection).
class ThttpThread : public TThread {
public:
    // Takes the accepted connection. Starts at once and frees itself when done: nobody may
    // touch the object after construction.
    ThttpThread(std::unique_ptr<TTcpSocket> AConnection, const TServerTimes& ATimes,
                std::shared_ptr<const TWebHost> AHost);
    ~ThttpThread() override;

protected:
    // For a derived worker: the constructor without the start.
    struct NoStart {};
    ThttpThread(std::unique_ptr<TTcpSocket> AConnection, const TServerTimes& ATimes,
                std::shared_ptr<const TWebHost> AHost, NoStart);
    void Execute() override;
    // Readies the accepted connection for the request (the TLS handshake); false ends the
    // worker without a request. Runs while the worker is listed in ServerThreads.
    virtual bool OpenConnection() { return true; }
    TTcpSocket& Connection() { return *FConnection; }
    const TServerTimes& Times() const { return FTimes; }
    const std::shared_ptr<const TWebHost>& Host() const { return FHost; }

    bool ReadLine();
    bool FetchWord(std::string& Target, bool RestMayBeEmpty, bool WordMayBeEmpty);
    bool ReadRequestLine();
    bool ReadHeaders();
    // Reads the body the route's handler takes, within the body limits; a body over them
    // is refused (413, 503) with nothing of it kept. False when it did not arrive.
    bool ReadData();
    // Runs the route's handler and makes FReply of its answer, after the gate's header lines
    // (AGateHeaders); a reply over the budget of all connections is refused (503).
    void ProcessRequest(const TStringList& AGateHeaders);
    // Sends FReply, all of it within the reply's deadline.
    void SendReply();

private:
    friend class TServerThreadList;
    friend int CleanupServerThreads(int AWaitMs);
    // The request cycle after registration in ServerThreads.
    void ServeRequest();
    // Reads and drops what is left of a body that was not taken (bounded), after the reply.
    void DiscardBody();
    // Gives the body's bytes back to the budget of all connections.
    void ReleaseBody();
    // The same for the reply, once it was sent.
    void ReleaseReply();
    // The entry of a request that did not arrive within its deadline.
    void NoteDeadline();
    // Gives the connection's slot back while the worker waits for a trust question (false),
    // and takes it again afterwards (true): waiting for the user, it keeps no request in
    // hand from being served.
    void HoldConnectionSlot(bool AHold);

    std::unique_ptr<TTcpSocket> FConnection;
    TServerTimes FTimes;
    std::shared_ptr<const TWebHost> FHost;
    // The request as it is read (its body too), and the reply made of it: two values, so that
    // no request line can end up in a reply.
    TWebRequest FRequest;
    TWebReply FReply;
    std::string FLine;
    // The route decided from the request line and headers, before any body byte is read.
    TRouteDecision FRoute;
    // Bytes of the body and of the reply this worker counts in the budget of all connections.
    THeldBytes FHeldBody;
    TReplyRoom FReplyRoom;
    // The body length the request announced (-1: none), and the bytes of it not read
    // (dropped after the reply).
    int64_t FAnnouncedBody = -1;
    int64_t FBodyLeft = 0;
    // While true the worker waits for its client's request (handshake, lines, body): the
    // listener may close the connection to make room. Read by the listener under the
    // ServerThreads lock.
    std::atomic<bool> FReading{true};
    bool FEvicted = false;  // guarded by the ServerThreads lock
    // The ServerThreads generation the worker was made in.
    const int64_t FGeneration;
};

// The worker of an HTTPS connection: the handshake, then the request as above.
class TsslThread : public ThttpThread {
public:
    TsslThread(std::unique_ptr<TTcpSocket> AConnection, const TServerTimes& ATimes,
               std::shared_ptr<const TWebHost> AHost);

protected:
    bool OpenConnection() override;
};

// The workers serving a request and not yet ended, with the lock that guards the list.
class TServerThreadList : public TObject {
public:
    // False once the list was closed at process end, and for a worker made before the list
    // was last opened again: the worker then ends without serving. Such a worker's listener
    // has stopped, and the host its routes reach may be gone.
    bool Add(ThttpThread* AThread);
    void Remove(ThttpThread* AThread);
    int Count();
    // Opens the list again (start of the web server); nothing when it is open.
    void Open();
    // How often the list was opened after being closed: a worker notes it when it is made.
    int64_t Generation();
    // Closes the connection idle longest among the workers still waiting for their request,
    // as the clean-up at process end does; how long it was idle (ms), or -1 when every
    // listed worker has its request already.
    int64_t CloseIdlest();

private:
    friend int CleanupServerThreads(int AWaitMs);
    TCriticalSection FLock;
    std::vector<ThttpThread*> FList;
    bool FClosed = false;
    int64_t FGeneration = 0;
    // Taken by a clean-up that could not wait for their end (guarded by the clean-up's
    // caller, the main thread); the next clean-up waits for them again.
    std::vector<ThttpThread*> FLeftRunning;
};

// The one list. It lives as long as the process: a worker ending after the web server
// finished must still find it.
TServerThreadList& ServerThreads();

// How long the clean-up at process end waits for the workers it told to end. A worker whose
// connection is shut down ends at once; one that does not is stuck where nothing can stop
// it (inside a plugin command that never returns), and must not hold the program's end.
inline constexpr int ServerThreadsCleanupWaitMs = 5000;

// At process end: logs "Server threads cleanup: <n> threads." when workers still serve,
// tells each to end, shuts its connection down so that no wait for its client holds it, and
// waits for them up to AWaitMs in all, never waiting with the list's lock held and never
// touching a worker that already left the list on its own. A worker still running then is
// logged as an error and left as it is (freeing it would pull its state from under it); a
// later clean-up waits for it again. No worker registers afterwards (until the list is opened
// again). The result is the number of workers left running.
int CleanupServerThreads(int AWaitMs = ServerThreadsCleanupWaitMs);

// ---- the HTTP framing ----------------------------------------------------------------

// The value of the first "Name: value" line of the list with that name (without regard to
// case) and a value that is not empty, trimmed of codes 0 to 32; "" when there is none.
std::string FindHeaderValue(const std::string& AName, const TStringList& AHeaders);
// The reason phrase of a status code; "Unknown" for codes without one.
std::string StatusCodeText(int ACode);
// The "Date: " text of a moment: "Tue, 9 Dec 2025 16:20:05 +0300", local time.
std::string HttpDateText(time_t AMoment);

// ---- routes ------------------------------------------------------------------------------

// Adds a route, or gives the route of the same method and path its new handler and needs.
// Called while no listener exists.
void RegisterProcessor(const TRoute& ARoute);
// True when some route has this path, compared without regard to case.
bool RouteExists(const std::string& AURI);
// The route of method + path, compared with case; nullptr when none.
const TRoute* FindRoute(const std::string& AMethod, const std::string& APath);
// The route of a request: 403 for a Host header naming another host, 404 for an unknown
// path, 405 for a method without a handler there, otherwise the handler and what it needs.
TRouteDecision RouteRequest(const TWebRequest& ARequest, const TObject* ASender);
// The trusted-domain gate of the request's host (CheckOrigin), run for a gated route before
// its body is read: on success AReply holds the three CORS lines, on refusal its status is 403
// (503 when too many requests wait for trust questions). AWait: what a request that waits for
// a question offers (TDomainListPlus::CheckTrust).
bool PassOriginGate(const TWebRequest& ARequest, TWebReply& AReply, const TQuestionWait& AWait = {});

// True when the Host header (if any) names this machine: localhost, 127.0.0.1, [::1] or
// PluginHostName, any port, without regard to case. A page whose own name was pointed at
// 127.0.0.1 sends its own name, and must not read the host's pages.
bool IsLocalHostHeader(const std::string& AHost);
// The trusted-domain gate of the cross-origin routes, by the origin and referer of the
// request's header lines: on success AReply gets the three CORS lines; on refusal its status
// is 403, or 503 when the request was not asked about because too many wait for trust
// questions already, and it gets no line.
bool CheckOrigin(TDomainListPlus& AList, const TStringList& ARequestHeaders, TWebReply& AReply,
                 const TQuestionWait& AWait = {});
// A file as the reply: 404 when missing, else its bytes with a content type by extension,
// kept out of the log.
TWebReply ServeFile(const std::string& AFileName);
// Form decoding: "+" is a space, "%hh" the byte, "%%" a "%", "%" with two non-hex
// characters a space; a "%" with fewer than two characters after it stays as it is.
std::string FormDecode(const std::string& AText);

// Where the test enrolment sends requests: host or host:port (the test authority unless
// set). Set before any listener exists.
void SetCertAuthorityHost(const std::string& AHost);

// The program's folder followed by "TestPlugin".
std::string TestPluginDir();
// The test pages: "/" + bare name of every file under the folder, its sub-folders too.
bool PrepareTestPages(const std::string& AFolder);
const std::vector<std::string>& TestPages();

// The six handlers. The preflight and the plugin command run only behind the gate, which
// the worker passes before it reads the body (PassOriginGate).
TWebReply ProcessPreflight(const TWebRequest& ARequest);
TWebReply ProcessPluginCommand(const TWebRequest& ARequest);
TWebReply ProcessStatusPage(const TWebRequest& ARequest);
TWebReply ProcessAntifrodInfo(const TWebRequest& ARequest);
TWebReply ProcessTestPage(const TWebRequest& ARequest);
TWebReply ProcessCertRequest(const TWebRequest& ARequest);

// Start of the web server, before any listener: the two reports into the host log, the
// worker list opened, the routes registered, the test pages of ATestFolder collected.
void InitializeWebServer(const std::string& ATestFolder = TestPluginDir());
// End: the workers still serving ended, the list closed, the routes, reports and test
// pages forgotten.
void FinalizeWebServer();
