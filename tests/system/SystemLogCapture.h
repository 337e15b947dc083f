#pragma once
// What the system units report, taken at their own level: while a capture lives, it holds the
// system log hook and records every report as it was made (sender's class, text, kind,
// detail). The host log, which normally holds the hook, is a layer above and plays no part.

#include <algorithm>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Object.h"
#include "system/U_SystemLog.h"

struct TSystemReport {
    std::string Sender;  // the sender's class name; "" without a sender
    std::string Text;
    TSystemLogKind Kind = slkInfo;
    std::string Detail;

    bool operator==(const TSystemReport&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TSystemReport& r) {
    return out << "{" << (r.Sender.empty() ? "no sender" : r.Sender) << ", \"" << r.Text << "\", "
               << (r.Kind == slkError  ? "error"
                   : r.Kind == slkInfo ? "info"
                                       : "kind " + std::to_string(r.Kind))
               << (r.Detail.empty() ? "" : ", detail \"" + r.Detail + "\"") << "}";
}

// Each capture sees the reports made from its start to its end, on any thread; captures may
// nest (a fixture's and a case's own), each seeing its own span. The hook found at the start
// is put back at the end, so captures must end in the reverse order of their start.
class TSystemLogCapture {
public:
    TSystemLogCapture() {
        std::lock_guard hold(Lock());
        FPrevious = SystemLogHook();
        Live().push_back(this);
        SetSystemLogHook(&Record);
    }
    ~TSystemLogCapture() {
        std::lock_guard hold(Lock());
        SetSystemLogHook(FPrevious);
        std::erase(Live(), this);
    }
    TSystemLogCapture(const TSystemLogCapture&) = delete;
    TSystemLogCapture& operator=(const TSystemLogCapture&) = delete;

    std::vector<TSystemReport> Reports() const {
        std::lock_guard hold(Lock());
        return FReports;
    }
    // The texts, in order.
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const TSystemReport& r : Reports()) out.push_back(r.Text);
        return out;
    }
    // The first report with this text; none when absent.
    std::optional<TSystemReport> Find(const std::string& text) const {
        for (const TSystemReport& r : Reports())
            if (r.Text == text) return r;
        return std::nullopt;
    }

private:
    // A report that reaches the hook after its capture ended finds no capture and goes nowhere.
    static void Record(const TObject* Sender, const std::string& Text, TSystemLogKind Kind, const std::string& Detail) {
        TSystemReport report{Sender ? Sender->ClassName() : std::string(), Text, Kind, Detail};
        std::lock_guard hold(Lock());
        for (TSystemLogCapture* capture : Live()) capture->FReports.push_back(report);
    }
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<TSystemLogCapture*>& Live() {
        static std::vector<TSystemLogCapture*> live;
        return live;
    }

    TSystemLogHook FPrevious = nullptr;
    std::vector<TSystemReport> FReports;
};
