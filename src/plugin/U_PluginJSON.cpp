/*
 * Turns the host's plugin records into compact JSON text and reads JSON replies back into them.
 * Each record class publishes a table of properties, base class first. TjsonStreamer walks that
 * table to build a JSON object and lets the record's stream hook replace each value.
 * TjsonDeStreamer matches object members to the table by name, and the restore hook may take a
 * member first. TjsonPersistent owns one of each and routes their events to its own hook
 * interfaces; CallPlugin builds a command, sends its text through the host and loads the reply
 * into a result record.
 */
#include "plugin/U_PluginJSON.h"

#include <nlohmann/json.hpp>

#include "log/U_LogFile.h"
#include "plugin/U_PluginHost.h"

// ---- JSON text ----

namespace {

// The deepest nesting of arrays and objects a reply may have. The host's own records are
// flat (a result nests two levels at most); whatever a plugin puts into a member is turned
// into text by a walk whose depth follows the nesting, and a connection thread's stack
// must hold that walk. 256 levels leave a wide margin on both sides.
constexpr int MaxJsonNesting = 256;

// True when no array or object of the text lies deeper than MaxJsonNesting. Brackets
// inside strings do not count; the text need not be valid JSON (the parser judges that).
bool NestingWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the byte after it, so an escaped quote does not end the string: in
            // "a\"[" the bracket still counts as inside the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The limit is tested on opening, so the 257th nested bracket fails at once without
            // scanning the rest of the text.
            if (++depth > MaxJsonNesting) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

void AppendQuoted(std::string& out, const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        // The unsigned copy is what the 0x20 test uses: where char is signed, UTF-8 bytes would be
        // negative and would be escaped as control characters.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += digits[byte >> 4];
                    out += digits[byte & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// The recursion is as deep as the value is nested, which is why parsed input is bounded by
// MaxJsonNesting. Numbers use the library's own dump, arrays are joined with ", ", and objects are
// written as { "name" : value }. An empty object stays "{}", and an empty array gives "[]".
void AppendCompact(std::string& out, const TjsonValue& value) {
    switch (value.type()) {
        case TjsonValue::value_t::null: out += "null"; break;
        case TjsonValue::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case TjsonValue::value_t::number_integer:
        case TjsonValue::value_t::number_unsigned:
        case TjsonValue::value_t::number_float: out += value.dump(); break;
        case TjsonValue::value_t::string: AppendQuoted(out, value.get_ref<const std::string&>()); break;
        case TjsonValue::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                AppendCompact(out, element);
            }
            out += ']';
            break;
        }
        case TjsonValue::value_t::object: {
            if (value.empty()) {
                out += "{}";
                break;
            }
            out += "{ ";
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                AppendQuoted(out, name);
                out += " : ";
                AppendCompact(out, member);
            }
            out += " }";
            break;
        }
        // Only the library's remaining value types, binary and discarded, reach this branch.
        default: throw EjsonError("A JSON value of this type cannot be written as text");
    }
}

// A scalar or structured value as the text a string property takes: strings as they are,
// anything else as its JSON text, so nothing the plugin sent is lost.
std::string ValueAsText(const TjsonValue& value) {
    // A string comes back without quotes; 5 becomes "5" and [1,2] becomes "[1, 2]".
    if (value.is_string()) return value.get<std::string>();
    return jsonCompactText(value);
}

}  // namespace

std::string jsonCompactText(const TjsonValue& Value) {
    std::string out;
    AppendCompact(out, Value);
    return out;
}

std::string jsonQuote(const std::string& Text) {
    std::string out;
    // The two extra bytes are for the quotes; escapes can still make the string grow.
    out.reserve(Text.size() + 2);
    AppendQuoted(out, Text);
    return out;
}

TjsonProperties jsonExtendProperties(const TjsonProperties& Base, std::initializer_list<TjsonProperty> Added) {
    // The base table is copied, so it stays shared and unchanged, and the added entries follow it
    // in base-first order.
    TjsonProperties result = Base;
    result.insert(result.end(), Added.begin(), Added.end());
    return result;
}

// ---- TjsonStringList ----

TjsonStringList::TjsonStringList() = default;

std::string TjsonStringList::Text() const {
    std::string text = TStringList::Text();
    // Only one trailing CR LF pair is cut: "a\r\nb\r\n" becomes "a\r\nb", and text of fewer than
    // two characters is left as it is.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    return text;
}

// ---- streamers ----

TjsonValue TjsonStreamer::ObjectToJSON(const TjsonPersistent& AObject) const {
    // Members follow the property-table order because TjsonValue keeps insertion order. A later
    // property with the same Name overwrites the earlier member in place.
    TjsonValue result = TjsonValue::object();
    for (const TjsonProperty& info : AObject.Properties()) {
        TjsonValue value;
        if (info.Kind == jpkStringList) {
            // A list property with no getter, or whose getter gives null, is written as JSON null.
            const TStringList* list = info.GetList ? info.GetList(AObject) : nullptr;
            if (!list) {
                value = nullptr;
            } else if (FOptions & jsoStringListAsArray) {
                value = TjsonValue::array();
                for (const std::string& line : *list) value.push_back(line);
            } else if (auto* jsonList = dynamic_cast<const TjsonStringList*>(list)) {
                value = jsonList->Text();
            } else {
                value = list->Text();
            }
        } else {
            // A string property without a getter is written as an empty string, not null.
            value = info.GetText ? info.GetText(AObject) : std::string();
        }
        // The hook sees the prepared value and may replace it; TPluginCommand rewrites Params
        // here.
        if (FOnStreamProperty) FOnStreamProperty(this, AObject, info, value);
        result[info.Name] = std::move(value);
    }
    return result;
}

std::string TjsonStreamer::ObjectToJSONString(const TjsonPersistent& AObject) const {
    return jsonCompactText(ObjectToJSON(AObject));
}

void TjsonDeStreamer::JSONToObject(const std::string& JSON, TjsonPersistent& AObject) const {
    // Depth is checked before parsing, so deeply nested input never reaches the recursive parse or
    // the later text walk.
    if (!NestingWithinLimit(JSON))
        throw EjsonError("Invalid JSON: nested deeper than " + std::to_string(MaxJsonNesting) + " levels");
    TjsonValue data;
    try {
        data = TjsonValue::parse(JSON);
    } catch (const TjsonValue::exception& e) {
        // Parser errors are rethrown as EjsonError, so callers deal with one exception type.
        throw EjsonError(std::string("Invalid JSON: ") + e.what());
    }
    if (!data.is_object()) throw EjsonError("A JSON object was expected");
    // The loop follows the property table, not the JSON: members without a property are ignored,
    // and a property absent from the JSON keeps its current value.
    for (const TjsonProperty& info : AObject.Properties()) {
        auto it = data.find(info.Name);
        if (it == data.end()) continue;
        const TjsonValue& value = *it;
        bool handled = false;
        if (FOnRestoreProperty) FOnRestoreProperty(this, AObject, info, value, handled);
        // A null member leaves the property unchanged, as does one the hook marked handled.
        if (handled || value.is_null()) continue;
        if (info.Kind == jpkString) {
            // A value that is not a string is stored as its JSON text, so 42 becomes "42".
            if (info.SetText) info.SetText(AObject, ValueAsText(value));
            continue;
        }
        TStringList* list = info.GetList ? info.GetList(AObject) : nullptr;
        if (!list) continue;
        // The list is cleared only when an array arrives. A member of any type other than array or
        // string leaves the list unchanged.
        if (value.is_array()) {
            // The inverse of the command's own form: one-member objects become name=value.
            list->Clear();
            // [{"a":"1"},{"b":""},"c"] gives the lines "a=1", "b" and "c". An object with several
            // members gives one line per member.
            for (const auto& element : value) {
                if (!element.is_object()) {
                    list->Add(ValueAsText(element));
                    continue;
                }
                for (const auto& [name, member] : element.items()) {
                    std::string text = ValueAsText(member);
                    list->Add(text.empty() ? name : name + "=" + text);
                }
            }
        } else if (value.is_string()) {
            // The list's own SetText splits the string into lines.
            list->SetText(value.get<std::string>());
        }
    }
}

// ---- TjsonPersistent ----

TjsonPersistent::TjsonPersistent()
    : FStreamer(std::make_unique<TjsonStreamer>()), FDeStreamer(std::make_unique<TjsonDeStreamer>()) {
    // With this option each line becomes one array element; without it the list would be written
    // as one string.
    FStreamer->SetOptions(jsoStringListAsArray);
    // While this constructor runs the object is not yet of its final class, so whether it
    // implements a hook is asked when a property is actually written or read.
    FStreamer->SetOnStreamProperty(
        [this](const TObject* Sender, const TjsonPersistent& AObject, const TjsonProperty& Info, TjsonValue& Res) {
            if (auto* hook = dynamic_cast<IjsonStreamProperty*>(this)) hook->StreamProperty(Sender, AObject, Info, Res);
        });
    FDeStreamer->SetOnRestoreProperty([this](const TObject* Sender, TjsonPersistent& AObject, const TjsonProperty& Info,
                                             const TjsonValue& Value, bool& Handled) {
        if (auto* hook = dynamic_cast<IjsonRestoreProperty*>(this))
            hook->RestoreProperty(Sender, AObject, Info, Value, Handled);
    });
}

TjsonPersistent::~TjsonPersistent() {
    // The streamer is released before the destreamer, the reverse of the order in which the
    // members would otherwise be destroyed.
    FStreamer.reset();
    FDeStreamer.reset();
}

const TjsonProperties& TjsonPersistent::ClassProperties() {
    // The base record publishes nothing; derived tables extend this empty one.
    static const TjsonProperties properties;
    return properties;
}

// The streamers call this virtual, so each class returns its own static table.
const TjsonProperties& TjsonPersistent::Properties() const { return ClassProperties(); }

std::string TjsonPersistent::AsJSONString() {
    std::string result;
    THostLoger* log = GetHostLog();
    if (log) log->TraceStart(this, "AsJSONString");
    // The guard logs on every exit, also when streaming throws. It refers to result, so a throw
    // logs the empty string. Errors from the log are swallowed because a destructor must not
    // throw.
    struct TEndTrace {
        THostLoger* Log;
        const TObject* Self;
        const std::string& Text;
        ~TEndTrace() {
            try {
                if (Log) Log->TraceResult(Self, "AsJSONString", TVarRec(Text));
            } catch (...) {
            }
        }
    } endTrace{log, this, result};
    result = FStreamer->ObjectToJSONString(*this);
    return result;
}

bool TjsonPersistent::LoadFromJSON(const std::string& JSON) {
    bool result = false;
    THostLoger* log = GetHostLog();
    if (log) log->TraceStart(this, "LoadFromJSON");
    // If JSONToObject throws, Result is still false, so false is logged before the exception
    // propagates. On a normal return the result is always true.
    struct TEndTrace {
        THostLoger* Log;
        const TObject* Self;
        const bool& Result;
        ~TEndTrace() {
            try {
                if (Log) Log->TraceResult(Self, "LoadFromJSON", TVarRec(Result));
            } catch (...) {
            }
        }
    } endTrace{log, this, result};
    FDeStreamer->JSONToObject(JSON, *this);
    result = true;
    return result;
}

// ---- records ----

const TjsonProperties& TPluginBase::ClassProperties() {
    // Built once on first use; the order is ID, Plugin and Method after the base's empty table.
    static const TjsonProperties properties = jsonExtendProperties(
        TjsonPersistent::ClassProperties(),
        {jsonStringProperty<TPluginBase>("ID", &TPluginBase::ID, &TPluginBase::SetID),
         jsonStringProperty<TPluginBase>("Plugin", &TPluginBase::Plugin, &TPluginBase::SetPlugin),
         jsonStringProperty<TPluginBase>("Method", &TPluginBase::Method, &TPluginBase::SetMethod)});
    return properties;
}

const TjsonProperties& TPluginBase::Properties() const { return ClassProperties(); }

// Params is created here, so Params() never gives null.
TPluginCommand::TPluginCommand() : FParams(std::make_unique<TjsonStringList>()) {}

TPluginCommand::TPluginCommand(const std::string& APlugin, const std::string& AMethod,
                               const std::vector<std::string>& AParams, const std::string& AID)
    : TPluginCommand() {
    SetPlugin(APlugin);
    SetMethod(AMethod);
    for (const std::string& line : AParams) FParams->Add(line);
    SetID(AID);
}

TPluginCommand::~TPluginCommand() = default;

const TjsonProperties& TPluginCommand::ClassProperties() {
    static const TjsonProperties properties = jsonExtendProperties(
        TPluginBase::ClassProperties(), {jsonStringListProperty<TPluginCommand>("Params", &TPluginCommand::Params)});
    return properties;
}

const TjsonProperties& TPluginCommand::Properties() const { return ClassProperties(); }

void TPluginCommand::StreamProperty(const TObject* Sender, const TjsonPersistent& AObject, const TjsonProperty& Info,
                                    TjsonValue& Res) {
    // Only Params is rewritten; the other properties keep the value the streamer prepared.
    if (Info.Name != "Params") return;
    Res = TjsonValue::array();
    for (const std::string& line : *FParams) {
        // The line splits at its first '=': "a=b=c" gives {"a":"b=c"}, "x" gives {"x":""}, and
        // "=v" gives {"v":""}.
        const size_t eq = line.find('=');
        std::string name, value;
        if (eq == std::string::npos) {
            name = line;
        } else if (eq == 0) {
            name = line.substr(1);
        } else {
            name = line.substr(0, eq);
            value = line.substr(eq + 1);
        }
        TjsonValue element = TjsonValue::object();
        // Each line becomes its own one-member object, so repeated names survive as separate
        // elements.
        element[name] = value;
        Res.push_back(std::move(element));
    }
}

const TjsonProperties& TPluginResult::ClassProperties() {
    static const TjsonProperties properties = jsonExtendProperties(
        TPluginBase::ClassProperties(),
        {jsonStringProperty<TPluginResult>("Result", &TPluginResult::Result, &TPluginResult::SetResult)});
    return properties;
}

const TjsonProperties& TPluginResult::Properties() const { return ClassProperties(); }

// ---- queries ----

bool CallPlugin(TPluginHost& Host, const std::string& Plugin, const std::string& Method,
                const std::vector<std::string>& Params, std::string& ID, std::string& Result) {
    // The ID is sent as passed in; the result's ID replaces it only when the call succeeds.
    TPluginCommand command(Plugin, Method, Params, ID);
    const std::string text = command.AsJSONString();
    std::string reply;
    // If the host gives no reply, the function returns false and ID and Result stay untouched.
    if (!Host.ProcessCommand(text, reply)) return false;
    TPluginResult result;
    // A malformed reply raises EjsonError from LoadFromJSON rather than returning false, and that
    // exception reaches the caller.
    if (!result.LoadFromJSON(reply)) return false;
    ID = result.ID();
    Result = result.Result();
    return true;
}

std::string GetAntifrodInfo(TPluginHost& Host) {
    std::string id;
    std::string result;
    // The call has no parameters and a throwaway ID; a failed call gives an empty string.
    if (CallPlugin(Host, "VOVidez", "AntifrodInfo", {}, id, result)) return result;
    return {};
}
