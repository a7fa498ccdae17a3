// Registry calls of the stand-in: keys and values in memory, persisted in one
// text file (the store) that every change rewrites atomically.
//
// Store format, one record per line, fields separated by one space:
//   bayercam-registry 1
//   key <path>
//   value <name> <type, 8 hex digits> <data length, decimal> <data, hex, or "-" when empty>
//   end <number of key and value lines>
// A value belongs to the key line above it. Paths and names are written as
// UTF-16 units: printable ASCII other than '%' as is, anything else as %XXXX;
// the empty name as a lone "%". The end line makes a truncated store fail to
// parse instead of loading as a shorter one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle_table.h"
#include "platform/kernel.h"
#include "platform/kernel_internal.h"
#include "platform/standin.h"

namespace {

// Answers the driver's registry calls from one process-wide map of keys, each holding a map of
// values, both indexed by case-folded names. The Zw functions check IRQL and arguments first, then
// take the registry mutex and find the key by its folded path. A change goes through Commit, which
// writes the whole map to the store before the new map becomes current. SetRegistryStore chooses
// and loads the store, so it has to run before driver calls that should see stored data. A damaged
// store is moved aside if possible; an unreadable one stays put and turns persistence off.
constexpr ULONG kHeaderBytes = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
// Far above what a driver stores; bounds what a hostile store can make us allocate.
constexpr size_t kMaxValueBytes = 1 << 20;
// ReadStoreFile compares the file size with this before it allocates the buffer; a larger file is
// handled like a damaged one.
constexpr size_t kMaxStoreBytes = 64u << 20;
// Counts UTF-16 units, not bytes. ZwSetValueKey and Parse apply the same limit, so an accepted
// name also loads back.
constexpr size_t kMaxNameUnits = 16383;
constexpr ACCESS_MASK kKeyQueryValue = 0x0001;
constexpr ACCESS_MASK kKeySetValue = 0x0002;
// Generic rights are kept in the handle as requested, not mapped to specific ones, so the access
// checks test for either form.
constexpr ACCESS_MASK kGenericAccessToRead = GENERIC_READ | GENERIC_ALL;
constexpr ACCESS_MASK kGenericAccessToWrite = GENERIC_WRITE | GENERIC_ALL;
constexpr NTSTATUS kStatusKeyDeleted = (NTSTATUS)0xC000017C;
constexpr std::string_view kVersionLine = "bayercam-registry 1";

struct Value {
    std::u16string name;  // as first written
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

// The map index is folded for lookup, while path and each value's name keep the caller's spelling,
// which is what the store gets.
struct Key {
    std::u16string path;                     // as first created
    std::map<std::u16string, Value> values;  // by folded name
};

using KeyMap = std::map<std::u16string, Key>;  // by folded path

struct Registry {
    std::mutex mutex;  // guards every field
    KeyMap keys;
    std::string storePath;              // empty: memory only
    bool persist = false;               // false also when the store on disk must not be replaced
    std::vector<std::string> problems;  // the store could not be used, or a change not stored
    std::vector<std::string> notices;   // recovered from without losing anything
};

Registry& State()
{
    // Constructed on the first call; the language makes that initialization safe when threads race
    // to it.
    static Registry registry;
    return registry;
}

// Handles refer to a key by its folded path, so that they stay harmless when
// the store is replaced under them.
struct KeyHandle {
    // Looked up in the key map again on each query or set, so a key that has gone yields
    // kStatusKeyDeleted, not a dangling pointer.
    std::u16string folded;
    // The mask as requested at open or create, when nothing is refused; queries and sets test it.
    ACCESS_MASK access;
};

// The same function is passed to InsertHandle and to LookupHandle, so the two uses have to stay in
// step.
void CloseKey(void* object)
{
    delete static_cast<KeyHandle*>(object);
}

// The configuration manager compares names without regard to case; ASCII
// folding covers every name the driver uses.
std::u16string Fold(std::u16string_view s)
{
    // Only a to z change, so the length stays the same: "\Registry\a" becomes "\REGISTRY\A", while
    // two names that differ in the case of a non-ASCII letter remain distinct.
    std::u16string out(s);
    for (char16_t& c : out) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return out;
}

// Reports the violation itself; callers only have to return an error. They call it before taking
// the registry mutex.
bool CheckPassive(const char* service, const std::source_location& site)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql == PASSIVE_LEVEL) {
        return true;
    }
    standin::ReportViolation(std::string(service) + " called at IRQL " + std::to_string(irql) +
                             ": registry calls need PASSIVE_LEVEL" + standin::internal::At(site));
    return false;
}

// For faults of the calling driver, which are recorded as violations. Ordinary outcomes such as a
// missing key or denied access return their status without passing through here.
NTSTATUS Misuse(const char* service, const char* what, const std::source_location& site)
{
    standin::ReportViolation(std::string(service) + ": " + what + standin::internal::At(site));
    return STATUS_INVALID_PARAMETER;
}

// False for a string whose fields contradict each other (a driver fault).
bool ReadUnicode(const UNICODE_STRING* s, std::u16string& out)
{
    return standin::internal::Utf16Of(s, out);
}

// Absolute key paths: "\Registry\" followed by non-empty components without
// NUL characters.
bool ValidKeyPath(std::u16string_view path)
{
    constexpr std::u16string_view kPrefix = u"\\REGISTRY\\";
    // The size test comes first so that the prefix comparison has enough units, and its <= also
    // refuses the bare prefix with no component after it.
    if (path.size() <= kPrefix.size() || Fold(path.substr(0, kPrefix.size())) != kPrefix) {
        return false;
    }
    size_t componentUnits = 0;
    for (char16_t c : path.substr(kPrefix.size())) {
        if (c == u'\0') {
            return false;
        }
        if (c == u'\\') {
            // A backslash with no units before it means an empty component, as in
            // "\Registry\A\\B".
            if (componentUnits == 0) {
                return false;
            }
            // Counts before comparing, so a component of 255 units passes and the 256th unit
            // fails.
            componentUnits = 0;
        } else if (++componentUnits > 255) {
            return false;
        }
    }
    // Zero here means the path ended in a backslash.
    return componentUnits > 0;
}

NTSTATUS KeyPathFrom(const char* service, POBJECT_ATTRIBUTES attributes, std::u16string& path,
                     const std::source_location& site)
{
    if (attributes == nullptr || attributes->ObjectName == nullptr) {
        return Misuse(service, "no object attributes or no object name", site);
    }
    if (!ReadUnicode(attributes->ObjectName, path)) {
        return Misuse(service, "malformed UNICODE_STRING for the key name", site);
    }
    // Tested after the name was read, so a malformed name is reported as a violation even when a
    // root directory is given.
    if (attributes->RootDirectory != nullptr) {
        return STATUS_INVALID_PARAMETER;  // only absolute names are supported
    }
    return ValidKeyPath(path) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
}

// ------------------------------------------------------------ store text

void AppendEscaped(std::string& out, std::u16string_view s)
{
    // A lone "%" cannot be confused with an escape, which takes five characters. Writing nothing
    // would leave an empty field, which Unescape refuses.
    if (s.empty()) {
        out += '%';
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    for (char16_t c : s) {
        // Space is escaped because it separates fields, and '%' because it starts an escape: a
        // space becomes %0020 and a percent sign %0025.
        if (c > 0x20 && c < 0x7F && c != u'%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // Emits four digits, highest first, so that U+00E9 becomes %00e9 and the reader can
            // rely on a fixed width.
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += kHex[(c >> shift) & 0xF];
            }
        }
    }
}

// Accepts both cases although the writer emits lower case only. The result is -1 for anything that
// is not a hex digit.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Unescape(std::string_view token, std::u16string& out)
{
    out.clear();
    // Has to precede the loop, which would refuse a lone "%" as an incomplete escape.
    if (token == "%") {
        return true;
    }
    if (token.empty()) {
        return false;
    }
    for (size_t i = 0; i < token.size();) {
        char c = token[i];
        if (c != '%') {
            // Also refuses bytes from 0x80 up: they are negative where char is signed and at least
            // 0x7F where it is not.
            if (c <= 0x20 || c >= 0x7F) {
                return false;
            }
            out += static_cast<char16_t>(c);
            ++i;
            continue;
        }
        // An escape needs the '%' and four digits, so this keeps the digit loop inside the token.
        if (token.size() - i < 5) {
            return false;
        }
        unsigned unit = 0;
        for (size_t k = 1; k <= 4; ++k) {
            int d = HexDigit(token[i + k]);
            if (d < 0) {
                return false;
            }
            unit = unit * 16 + unsigned(d);
        }
        out += static_cast<char16_t>(unit);
        i += 5;
    }
    return out.size() <= 32767;
}

// Decimal or hexadecimal digits only, no sign, bounded.
bool ParseNumber(std::string_view token, int base, uint64_t limit, uint64_t& out)
{
    if (token.empty() || token.size() > 20) {
        return false;
    }
    out = 0;
    for (char c : token) {
        int d = HexDigit(c);
        // HexDigit knows a to f, so with base 10 the comparison with base is what refuses them.
        if (d < 0 || d >= base) {
            return false;
        }
        out = out * uint64_t(base) + uint64_t(d);
        // Checking after each digit keeps the product from overflowing: the limits passed in fit
        // 32 bits, so the next step stays far below 64. With limit 1048576, "1048577" fails at its
        // last digit.
        if (out > limit) {
            return false;
        }
    }
    return true;
}

// The fields are views into the line, so the text has to outlive them. An empty line gives one
// empty field, so f[0] exists in Parse; two spaces in a row give an empty field between them.
std::vector<std::string_view> Split(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t space = line.find(' ', start);
        // For the last field space is npos, and substr cuts the oversized count down to the rest
        // of the line.
        fields.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos) {
            return fields;
        }
        start = space + 1;
    }
}

// The maps iterate in folded order, so equal contents give equal text whatever the order of the
// changes was.
std::string Serialize(const KeyMap& keys)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out(kVersionLine);
    out += '\n';
    // Counts key and value lines but neither the version line nor the end line: one key with two
    // values ends in "end 3".
    size_t records = 0;
    for (const auto& [folded, key] : keys) {
        out += "key ";
        AppendEscaped(out, key.path);
        out += '\n';
        ++records;
        for (const auto& [foldedName, value] : key.values) {
            char typeText[16];
            std::snprintf(typeText, sizeof typeText, "%08x", unsigned(value.type));
            out += "value ";
            AppendEscaped(out, value.name);
            out += ' ';
            out += typeText;
            out += ' ';
            out += std::to_string(value.data.size());
            out += ' ';
            // The placeholder keeps the value line at five fields, which Parse requires.
            if (value.data.empty()) {
                out += '-';
            }
            for (uint8_t b : value.data) {
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            }
            out += '\n';
            ++records;
        }
    }
    out += "end " + std::to_string(records) + "\n";
    return out;
}

// Parses a whole store; on failure says what is wrong and where.
bool Parse(std::string_view text, KeyMap& keys, std::string& error)
{
    // On failure the map may hold the records read so far, so a caller has to discard it.
    keys.clear();
    size_t lineNumber = 0;
    size_t records = 0;
    // Stays valid while more keys are added, because inserting into a std::map does not move its
    // elements.
    Key* current = nullptr;
    bool ended = false;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineNumber) + ": " + why;
        return false;
    };
    while (!text.empty()) {
        ++lineNumber;
        size_t newline = text.find('\n');
        // Catches a store cut within a line, even one that lost only the newline after its end
        // record.
        if (newline == std::string_view::npos) {
            return fail("unterminated last line");
        }
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        if (ended) {
            return fail("data after the end line");
        }
        if (lineNumber == 1) {
            if (line != kVersionLine) {
                return fail("not a registry store of version 1");
            }
            continue;
        }
        std::vector<std::string_view> f = Split(line);
        if (f[0] == "key" && f.size() == 2) {
            Key key;
            if (!Unescape(f[1], key.path) || !ValidKeyPath(key.path)) {
                return fail("bad key path");
            }
            // Folding the path in the same call is fine: std::move is only a cast, and the key is
            // moved from inside emplace, after Fold has returned.
            auto [it, inserted] = keys.emplace(Fold(key.path), std::move(key));
            // Compared by folded path, so two spellings of one key that differ in ASCII case are a
            // duplicate.
            if (!inserted) {
                return fail("key listed twice");
            }
            current = &it->second;
            ++records;
        } else if (f[0] == "value" && f.size() == 5) {
            if (current == nullptr) {
                return fail("value before any key");
            }
            Value value;
            uint64_t type = 0;
            uint64_t length = 0;
            if (!Unescape(f[1], value.name) || value.name.size() > kMaxNameUnits) {
                return fail("bad value name");
            }
            if (f[2].size() != 8 || !ParseNumber(f[2], 16, 0xFFFFFFFFu, type)) {
                return fail("bad value type");
            }
            if (!ParseNumber(f[3], 10, kMaxValueBytes, length)) {
                return fail("bad or oversized data length");
            }
            std::string_view hex = f[4];
            // Empty data has to be exactly "-"; otherwise there are two digits per byte, so a
            // length of 3 needs six. The check also keeps the decoding loop within hex.
            if (length == 0 ? hex != "-" : hex.size() != 2 * length) {
                return fail("data does not match its length");
            }
            value.type = ULONG(type);
            // Allocates only after the length was bounded and matched against digits that are
            // really there.
            value.data.resize(size_t(length));
            for (size_t i = 0; i < value.data.size(); ++i) {
                int hi = HexDigit(hex[2 * i]);
                int lo = HexDigit(hex[2 * i + 1]);
                if (hi < 0 || lo < 0) {
                    return fail("bad hex data");
                }
                value.data[i] = uint8_t(hi * 16 + lo);
            }
            if (!current->values.emplace(Fold(value.name), std::move(value)).second) {
                return fail("value listed twice");
            }
            ++records;
        } else if (f[0] == "end" && f.size() == 2) {
            uint64_t count = 0;
            // The count exposes records lost or added between intact lines, which the other checks
            // would not notice.
            if (!ParseNumber(f[1], 10, UINT32_MAX, count) || count != records) {
                return fail("end line does not match the records");
            }
            ended = true;
        } else {
            return fail("unknown or malformed record");
        }
    }
    if (!ended) {
        ++lineNumber;
        return fail("no end line (truncated store)");
    }
    return true;
}

// ------------------------------------------------------------ store file

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from what was accepted.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 counts as failure too, since retrying without progress could loop forever.
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// "store" gives ".", "/store" gives "/", and "/a/store" gives "/a".
std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is an entry in the directory, so the directory needs its own flush to make it durable.
// This is best effort: a failure is not reported.
void SyncDirectory(const std::string& path)
{
    int fd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Temporary file in the same folder, flushed, then renamed over the store:
// a crash at any point leaves the old store or the new one, whole.
bool WriteStore(const std::string& path, const KeyMap& keys, std::string& error)
{
    // Sits beside the store so that the rename stays within one file system, which its atomicity
    // depends on.
    const std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    // The data is flushed before the rename; otherwise the new name could reach the disk ahead of
    // its contents.
    bool ok = WriteAll(fd, Serialize(keys)) && ::fsync(fd) == 0;
    // close stands on the left so that it runs even after a failed write, and its own failure also
    // keeps the old store.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
    }
    if (!ok) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    SyncDirectory(path);
    return true;
}

// Applies a change to a copy, writes it, and only then makes it current, so a
// change that cannot be stored leaves the registry as it was. A registry in
// memory only has nothing to store, and changes in place. Caller holds the
// registry mutex.
template <typename Change>
NTSTATUS Commit(Registry& r, Change change)
{
    if (!r.persist) {
        // The change runs exactly once on either path, which lets ZwSetValueKey move its data out
        // of the capture.
        change(r.keys);
        return STATUS_SUCCESS;
    }
    // The change gets a different map here, so it has to find its key by path; iterators into
    // r.keys do not belong to the copy.
    KeyMap updated = r.keys;
    change(updated);
    if (r.persist) {
        std::string error;
        if (!WriteStore(r.storePath, updated, error)) {
            r.problems.push_back("registry change not stored: " + error);
            return STATUS_IO_DEVICE_ERROR;
        }
    }
    r.keys.swap(updated);
    return STATUS_SUCCESS;
}

// Load treats these differently: Missing is a normal first start, Unreadable leaves the file alone
// and stops persisting, and Oversized is handled as damage without parsing.
enum class ReadResult { Read, Missing, Unreadable, Oversized };

ReadResult ReadStoreFile(const std::string& path, std::string& text, std::string& error)
{
    // O_NONBLOCK keeps the open from waiting if the path names a FIFO, which the regular-file
    // check then refuses.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "not a regular file";
        return ReadResult::Unreadable;
    }
    if (uint64_t(st.st_size) > kMaxStoreBytes) {
        ::close(fd);
        error = "larger than " + std::to_string(kMaxStoreBytes) + " bytes";
        return ReadResult::Oversized;
    }
    text.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = std::strerror(errno);
            ::close(fd);
            return ReadResult::Unreadable;
        }
        // The file became shorter after fstat. The buffer is cut to what was read, and Parse
        // decides whether that is still a whole store.
        if (n == 0) {
            break;
        }
        done += size_t(n);
    }
    text.resize(done);
    ::close(fd);
    return ReadResult::Read;
}

// Moves a bad store out of the way under a name nothing else uses.
bool MoveAside(const std::string& path, std::string& movedTo)
{
    for (int n = 0; n < 1000; ++n) {
        // Tries ".corrupt", then ".corrupt.1" up to ".corrupt.999", so earlier damaged stores are
        // kept.
        std::string candidate = path + ".corrupt" + (n == 0 ? "" : "." + std::to_string(n));
        struct stat st {};
        // rename would replace an existing file, so the name has to be free. lstat also sees
        // dangling symbolic links, and any error but ENOENT counts as taken.
        if (::lstat(candidate.c_str(), &st) == 0 || errno != ENOENT) {
            continue;
        }
        if (::rename(path.c_str(), candidate.c_str()) == 0) {
            movedTo = candidate;
            SyncDirectory(path);
            return true;
        }
        return false;
    }
    return false;
}

// Expects the mutex held, the map empty, and storePath and persist already set; it clears persist
// where the file on disk must survive.
void Load(Registry& r)
{
    const std::string& path = r.storePath;
    const std::string temp = path + ".tmp";
    struct stat st {};
    // The temporary file is never loaded, as it may be incomplete; the store itself still holds
    // the last completed change.
    if (::lstat(temp.c_str(), &st) == 0) {
        r.notices.push_back("registry store " + path +
                            ": left-over temporary file of an interrupted update removed; the store itself is used");
        ::unlink(temp.c_str());
    }
    std::string text;
    std::string error;
    switch (ReadStoreFile(path, text, error)) {
    case ReadResult::Missing:
        // Persistence stays on, so the first change creates the file.
        return;
    case ReadResult::Unreadable:
        r.problems.push_back("registry store " + path + " cannot be read (" + error +
                             "); the registry starts empty and changes are kept in memory only");
        // With persistence on, the next change would replace a file whose contents nobody could
        // read.
        r.persist = false;
        return;
    case ReadResult::Oversized:
        break;
    case ReadResult::Read:
        // Parses into a local map, so a store that fails halfway contributes no keys.
        if (KeyMap keys; Parse(text, keys, error)) {
            r.keys.swap(keys);
            return;
        }
        break;
    }
    std::string movedTo;
    if (MoveAside(path, movedTo)) {
        r.problems.push_back("registry store " + path + " is damaged (" + error + "); moved aside to " + movedTo +
                             ", the registry starts empty");
    } else {
        r.problems.push_back(
            "registry store " + path + " is damaged (" + error +
            ") and cannot be moved aside; the registry starts empty and changes are kept in memory only");
        r.persist = false;
    }
}

// Returns null after reporting the violation, so callers only add the status.
KeyHandle* LookupKey(const char* service, HANDLE handle, const std::source_location& site)
{
    auto* key = static_cast<KeyHandle*>(standin::LookupHandle(handle, CloseKey));
    if (key == nullptr) {
        standin::ReportViolation(std::string(service) + ": not an open registry key handle" +
                                 standin::internal::At(site));
    }
    return key;
}

}  // namespace

namespace standin {

void SetRegistryStore(const std::string& file)
{
    Registry& r = State();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.keys.clear();
    r.problems.clear();
    r.notices.clear();
    r.storePath = file;
    // Set before Load, which may turn it off again.
    r.persist = !file.empty();
    if (r.persist) {
        Load(r);
    }
}

std::vector<std::string> RegistryProblems()
{
    Registry& r = State();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The copy is made before the lock is released, so the caller's list is unaffected by later
    // changes.
    return r.problems;
}

std::vector<std::string> RegistryNotices()
{
    Registry& r = State();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.notices;
}

}  // namespace standin

NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, std::source_location site)
{
    if (key == nullptr) {
        return Misuse("ZwOpenKey", "no handle pointer", site);
    }
    *key = nullptr;
    if (!CheckPassive("ZwOpenKey", site)) {
        return STATUS_INVALID_PARAMETER;
    }
    standin::internal::CheckKernelHandle("ZwOpenKey", attributes, site);
    std::u16string path;
    NTSTATUS status = KeyPathFrom("ZwOpenKey", attributes, path, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string folded = Fold(path);
    {
        Registry& r = State();
        std::lock_guard<std::mutex> lock(r.mutex);
        // The requested access is not judged here; it is stored in the handle and tested by the
        // query and set calls.
        if (r.keys.count(folded) == 0) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    *key = standin::InsertHandle(new KeyHandle{std::move(folded), access}, CloseKey);
    return STATUS_SUCCESS;
}

// Creates the missing ancestors too: the stand-in has no predefined hives, so
// "\Registry\Machine\SOFTWARE" exists once something below it was created.
NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG titleIndex,
                     PUNICODE_STRING keyClass, ULONG createOptions, PULONG disposition, std::source_location site)
{
    (void)titleIndex;
    (void)keyClass;
    (void)createOptions;
    if (key == nullptr) {
        return Misuse("ZwCreateKey", "no handle pointer", site);
    }
    *key = nullptr;
    if (!CheckPassive("ZwCreateKey", site)) {
        return STATUS_INVALID_PARAMETER;
    }
    standin::internal::CheckKernelHandle("ZwCreateKey", attributes, site);
    std::u16string path;
    NTSTATUS status = KeyPathFrom("ZwCreateKey", attributes, path, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string folded = Fold(path);
    bool created = false;
    {
        Registry& r = State();
        std::lock_guard<std::mutex> lock(r.mutex);
        // An existing key skips Commit, so opening it this way does not rewrite the store.
        if (r.keys.count(folded) == 0) {
            status = Commit(r, [&](KeyMap& keys) {
                // The prefix length without the terminating NUL, 10, so the search starts inside
                // the first component after it.
                constexpr size_t kFirstComponent = sizeof("\\Registry\\") - 1;
                for (size_t slash = path.find(u'\\', kFirstComponent); slash != std::u16string::npos;
                     slash = path.find(u'\\', slash + 1)) {
                    // For "\Registry\Machine\SOFTWARE" the only slash found is at index 17, giving
                    // "\Registry\Machine". try_emplace leaves an ancestor that already exists,
                    // values and spelling included.
                    std::u16string ancestor = path.substr(0, slash);
                    keys.try_emplace(Fold(ancestor), Key{ancestor, {}});
                }
                // The loop stops at backslashes, so the full path has to be added separately.
                keys.try_emplace(folded, Key{path, {}});
            });
            if (!NT_SUCCESS(status)) {
                // The caller's handle was set to null at the start and stays so when the change
                // could not be stored.
                return status;
            }
            created = true;
        }
    }
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *key = standin::InsertHandle(new KeyHandle{std::move(folded), access}, CloseKey);
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID information, ULONG length, PULONG resultLength, std::source_location site)
{
    if (!CheckPassive("ZwQueryValueKey", site)) {
        return STATUS_INVALID_PARAMETER;
    }
    KeyHandle* handle = LookupKey("ZwQueryValueKey", key, site);
    if (handle == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    std::u16string name;
    if (valueName == nullptr || !ReadUnicode(valueName, name)) {
        return Misuse("ZwQueryValueKey", "no value name, or a malformed UNICODE_STRING for it", site);
    }
    // A null buffer is allowed with length 0, which lets a caller ask for the needed size first.
    if (resultLength == nullptr || (information == nullptr && length > 0)) {
        return Misuse("ZwQueryValueKey", "no result length or no buffer", site);
    }
    if (infoClass != KeyValuePartialInformation) {
        return STATUS_INVALID_PARAMETER;  // the only class the stand-in answers
    }
    if ((handle->access & (kKeyQueryValue | kGenericAccessToRead)) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    Registry& r = State();
    std::lock_guard<std::mutex> lock(r.mutex);
    *resultLength = 0;
    auto keyIt = r.keys.find(handle->folded);
    if (keyIt == r.keys.end()) {
        return kStatusKeyDeleted;
    }
    auto valueIt = keyIt->second.values.find(Fold(name));
    if (valueIt == keyIt->second.values.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const Value& value = valueIt->second;
    const ULONG needed = kHeaderBytes + ULONG(value.data.size());
    *resultLength = needed;
    // Below the 12-byte header nothing is written to the buffer, but the needed size has already
    // been returned.
    if (length < kHeaderBytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* out = static_cast<uint8_t*>(information);
    const ULONG header[3] = {0, value.type, ULONG(value.data.size())};
    // Copying bytes spares any assumption about the alignment of the caller's buffer.
    std::memcpy(out, header, sizeof header);
    // The subtraction cannot wrap, because shorter lengths returned above. With 4 data bytes 16
    // are needed; a length of 14 gets the header and 2 bytes, and STATUS_BUFFER_OVERFLOW.
    const ULONG copied = std::min(length - kHeaderBytes, ULONG(value.data.size()));
    if (copied > 0) {
        std::memcpy(out + kHeaderBytes, value.data.data(), copied);
    }
    return length < needed ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data, ULONG dataSize,
                       std::source_location site)
{
    (void)titleIndex;
    if (!CheckPassive("ZwSetValueKey", site)) {
        return STATUS_INVALID_PARAMETER;
    }
    KeyHandle* handle = LookupKey("ZwSetValueKey", key, site);
    if (handle == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    std::u16string name;
    if (valueName == nullptr || !ReadUnicode(valueName, name)) {
        return Misuse("ZwSetValueKey", "no value name, or a malformed UNICODE_STRING for it", site);
    }
    if (data == nullptr && dataSize > 0) {
        return Misuse("ZwSetValueKey", "no data buffer", site);
    }
    // Parse enforces the same limits; a larger value written here would make the whole store fail
    // to load.
    if (name.size() > kMaxNameUnits || dataSize > kMaxValueBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((handle->access & (kKeySetValue | kGenericAccessToWrite)) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Copies the caller's data before the lock is taken; a null pointer with size 0 gives an empty
    // value.
    std::vector<uint8_t> newData(bytes, bytes + dataSize);
    std::u16string foldedName = Fold(name);

    Registry& r = State();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto keyIt = r.keys.find(handle->folded);
    if (keyIt == r.keys.end()) {
        return kStatusKeyDeleted;
    }
    auto valueIt = keyIt->second.values.find(foldedName);
    // Only type and data are compared, so a write that differs merely in the case of the name
    // changes nothing.
    if (valueIt != keyIt->second.values.end() && valueIt->second.type == type && valueIt->second.data == newData) {
        return STATUS_SUCCESS;  // nothing changes, nothing to rewrite
    }
    return Commit(r, [&](KeyMap& keys) {
        // The key was found above under the same lock, so keys[...] does not create one with an
        // empty path; the value is created if missing.
        Value& value = keys[handle->folded].values[foldedName];
        // Keeps the spelling of the first write when a later one uses different case.
        if (value.name.empty()) {
            value.name = name;
        }
        value.type = type;
        value.data = std::move(newData);
    });
}
