/*
 * Prepares the program's built-in TLS material once and hands it to each HTTPS connection. The
 * three resource texts are loaded, the key password is built from characters at fixed places in
 * them, and each text is then turned into DER bytes. All of it lives in one process-wide state
 * guarded by a mutex. InitSSL copies that state under the lock and sets it on a connection's
 * engine, preparing it first when needed, and AcceptSSLConnection runs the handshake after that.
 * FinalizeInitSSL empties the state.
 */
#include "web/U_InitSSL.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "log/U_LogFile.h"
#include "platform/Base64.h"
#include "platform/Resources.h"
#include "platform/Strings.h"

namespace {

struct TKeyPasswordPlace {
    uint8_t Resource;   // a TsslResource
    uint32_t Position;  // character of that resource's text, counted from 0
};

// Places inside the Base64 bodies of the texts, all below the length of the shortest text,
// so that regenerated material keeps a password of thirteen characters.
constexpr TKeyPasswordPlace KeyPasswordPlaces[13] = {
    {sslCertificate, 97},  {sslPrivateKey, 412},  {sslCertCA, 230},     {sslPrivateKey, 1033},  {sslCertCA, 871},
    {sslCertificate, 644}, {sslPrivateKey, 77},   {sslCertCA, 1109},    {sslCertificate, 1201}, {sslPrivateKey, 1290},
    {sslCertCA, 512},      {sslCertificate, 305}, {sslPrivateKey, 758},
};

// Lock guards Data and KeyPassword; Preparations is atomic so InitSSL can read it before taking
// the lock.
struct TSSLState {
    std::mutex Lock;
    TSSLData Data;
    std::string KeyPassword;
    // How many preparations have run: a connection that waited while another prepared
    // does not prepare again.
    std::atomic<uint64_t> Preparations{0};
};

// A function-local static is built on first use, and C++ makes that first construction
// thread-safe.
TSSLState& State() {
    static TSSLState state;
    return state;
}

// The character as a UTF-8 string: the texts are ASCII, other bytes count as Latin-1.
std::string CharAsUTF8(unsigned char c) {
    if (c < 0x80) return std::string(1, static_cast<char>(c));
    // Two-byte UTF-8 form, e.g. 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

// The caller holds state.Lock. The counter rises even when preparation fails, so connections that
// waited for this run do not repeat it at once.
void PrepareLocked(TSSLState& state, const TObject* sender) {
    try {
        HostLog(sender, "Preparing SSL data...", lkInfo);
        for (int r = 0; r < SSLResourceCount; ++r) state.Data[r] = LoadResourceText(SSLResourceNames[r]);
        // This must come before the DER conversion below, because the places count characters of
        // the PEM texts, which that conversion replaces.
        state.KeyPassword = BuildKeyPassword(state.Data);
        for (int r = 0; r < SSLResourceCount; ++r) state.Data[r] = PemToDer(state.Data[r]);
        HostLog(sender, "SSL data prepared!", lkInfo);
    } catch (const std::exception& e) {
        HostLogException(sender, "Preparing SSL data", e);
    }
    state.Preparations.fetch_add(1);
}

}  // namespace

TSSLData SSLData() {
    std::lock_guard<std::mutex> guard(State().Lock);
    return State().Data;
}

std::string SSLKeyPassword() {
    std::lock_guard<std::mutex> guard(State().Lock);
    return State().KeyPassword;
}

std::string LoadResourceText(std::string_view name) {
    std::string_view bytes;
    if (!FindResource(name, bytes)) return {};
    return std::string(bytes);
}

std::string PemToDer(std::string_view text) {
    std::vector<std::string> lines = SplitLines(text);
    if (!lines.empty() && StartsText("-----", lines.front())) lines.erase(lines.begin());
    if (!lines.empty() && StartsText("-----", lines.back())) lines.pop_back();
    // The split leaves no line ends inside the lines: joining them is the whole body.
    std::string body;
    for (const std::string& line : lines) body += line;
    while (body.size() % 4 != 0) body += '=';
    return Base64Decode(body);
}

std::string BuildKeyPassword(const TSSLData& texts) {
    std::string password;
    for (const TKeyPasswordPlace& place : KeyPasswordPlaces) {
        const std::string& text = texts.at(place.Resource);
        // The check raises rather than indexing past the end, so a text too short for its place
        // ends the preparation before the password is set.
        if (place.Position >= text.size())
            throw ESSLMaterial(Format("%s has %zu characters, the key password needs character %u",
                                      SSLResourceNames[place.Resource], text.size(),
                                      static_cast<unsigned>(place.Position)));
        password += CharAsUTF8(static_cast<unsigned char>(text[place.Position]));
    }
    return password;
}

void PrepareSSLData(const TObject* sender) {
    TSSLState& state = State();
    std::lock_guard<std::mutex> guard(state.Lock);
    PrepareLocked(state, sender);
}

void InitSSL(TSocketTLS& engine) {
    TSSLState& state = State();
    // The counter is read before the lock. If another thread prepared while this one waited, the
    // count differs and that result is used as it stands, even a failed one.
    const uint64_t seen = state.Preparations.load();
    try {
        TSSLData data;
        std::string password;
        {
            std::lock_guard<std::mutex> guard(state.Lock);
            // An empty password means no preparation has succeeded yet.
            if (state.KeyPassword.empty() && state.Preparations.load() == seen) PrepareLocked(state, &engine);
            data = state.Data;
            password = state.KeyPassword;
        }
        HostLog(&engine, "Initializing SSL connection...", lkInfo);
        engine.SetCertCA(std::move(data[sslCertCA]));
        engine.SetCertificate(std::move(data[sslCertificate]));
        engine.SetPrivateKey(std::move(data[sslPrivateKey]));
        engine.SetKeyPassword(std::move(password));
        engine.SetVerifyPeer(false);
        HostLog(&engine, "SSL connection initialized!", lkInfo);
    } catch (const std::exception& e) {
        HostLogException(&engine, "Initializing SSL connection", e);
    }
}

bool AcceptSSLConnection(const TObject* worker, TTcpSocket& connection, int timeoutMs) {
    HostLog(worker, "Accepting SSL connection ...", lkInfo);
    InitSSL(connection.SSL());
    try {
        TSocketTLS& engine = connection.SSL();
        // Both must agree: Accept's answer and an engine error code of 0.
        bool accepted = engine.Accept(timeoutMs) && engine.LastError() == 0;
        if (!accepted)
            HostLog(worker, "Error while accepting SSL connection (" + IntToStr(engine.LastError()) + ")", lkError,
                    engine.LastErrorDesc());
        return accepted;
    } catch (const std::exception& e) {
        HostLogException(worker, "Accepting SSL connection", e);
        return false;
    }
}

void FinalizeInitSSL() {
    TSSLState& state = State();
    std::lock_guard<std::mutex> guard(state.Lock);
    // Swapping with an empty string frees each buffer, where clear() alone would keep its
    // capacity.
    for (std::string& piece : state.Data) std::string().swap(piece);
    std::string().swap(state.KeyPassword);
}
