// The stand-in's registry store file: any bytes as the store, loaded by
// SetRegistryStore. A store that parses must survive being written back:
// after a change and its undoing the file is byte for byte what the first
// write made of it, and it loads again without a problem. A store that does
// not parse must be reported and moved aside, and the registry must start
// empty and store its next change in a fresh file that parses.
//
// Input: the store's bytes, as they are.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "fuzz/temporary_base.h"
#include "platform/standin.h"
#include "tests/support/temporary_folder.h"

namespace {

// Checks that do not hold end here. The message is flushed before abort() because abort need not
// flush open streams, and the abort is what marks the input as failing under libFuzzer. As the
// function never returns, callers need no error path of their own.
[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "==bayercam-fuzz== FAILURE: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// The folder is made on the first call and shared by all later inputs of the process, so
// LLVMFuzzerTestOneInput has to empty it before each run.
const std::string& Folder()
{
    static const support::TemporaryFolder folder("bayercam-fuzz-store", fuzzrig::TemporaryBase());
    if (folder.Path().empty()) {
        Fail("cannot create a folder under " + fuzzrig::TemporaryBase());
    }
    return folder.Path();
}

std::string StorePath()
{
    return Folder() + "/store";
}

// Reads in binary mode, since CheckRoundTrip compares the result byte for byte.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Fail("the store " + path + " cannot be read back");
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each problem starts with its own line break, so the result can be appended straight to a message
// and adds nothing when there are no problems.
std::string Problems()
{
    std::string text;
    for (const std::string& problem : standin::RegistryProblems()) {
        text += "\n  " + problem;
    }
    return text;
}

// Opens the key if it exists and creates it otherwise. CheckRoundTrip relies on both: the second
// call there must reach the key that came back from the file. The caller closes the handle.
HANDLE CreateKey(const wchar_t* path)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    ULONG disposition = 0;
    const NTSTATUS status =
        ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
    if (!NT_SUCCESS(status)) {
        // The status prints as a signed decimal: 0xC0000034 appears as -1073741772.
        Fail("ZwCreateKey failed with status " + std::to_string(status) + Problems());
    }
    return key;
}

void SetProbe(HANDLE key, ULONG value)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Probe");
    const NTSTATUS status = ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof value);
    if (!NT_SUCCESS(status)) {
        Fail("ZwSetValueKey failed with status " + std::to_string(status) + Problems());
    }
}

ULONG QueryProbe(HANDLE key)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Probe");
    // The spare 8 bytes let a value somewhat longer than a ULONG still be returned whole, so the
    // DataLength test below is what rejects it.
    uint8_t buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8] = {};
    ULONG length = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length);
    KEY_VALUE_PARTIAL_INFORMATION info;
    // Copied out rather than cast, because a byte array promises no alignment for the structure.
    // The copy stops at Data, whose bytes are fetched separately once the length is known to be 4.
    std::memcpy(&info, buffer, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
    if (status != STATUS_SUCCESS || info.Type != REG_DWORD || info.DataLength != 4) {
        Fail("the probe value did not come back from the reloaded store");
    }
    ULONG value;
    std::memcpy(&value, buffer + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data), sizeof value);
    return value;
}

// The loaded store may hold none of the parent keys, as with the seed that has no entries, and
// CreateKey still treats a refusal as a failure.
constexpr wchar_t kProbeKey[] = L"\\Registry\\Machine\\SOFTWARE\\BayercamFuzzProbe";

// A store the stand-in wrote must load again, clean, with what was stored.
void CheckRoundTrip(const std::string& path)
{
    // This change forces a first write. The comparison starts from that file and not from the
    // input, which may spell the same content differently.
    HANDLE key = CreateKey(kProbeKey);
    SetProbe(key, 1);
    ZwClose(key);
    const std::string first = ReadText(path);

    // Loading the file again makes the query below see what went through the store, not what was
    // left in memory.
    standin::SetRegistryStore(path);
    if (!standin::RegistryProblems().empty()) {
        Fail("a store the stand-in wrote does not load again:" + Problems());
    }
    key = CreateKey(kProbeKey);
    if (QueryProbe(key) != 1) {
        Fail("the probe value changed on the way through the store");
    }
    // Going 1, 2, 1 changes the value twice and ends where `first` was taken. Storing 1 alone
    // would change nothing and could pass without a write.
    SetProbe(key, 2);
    SetProbe(key, 1);
    ZwClose(key);
    if (ReadText(path) != first) {
        Fail("writing a store back after a change and its undoing gives another file");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* dir = std::getenv("BAYERCAM_FUZZ_WRITE_SEEDS");
    if (dir != nullptr && *dir != 0) {
        // The number after "end" counts the key and value lines before it: 3 keys and 4 values
        // give 7 in the first seed. The truncated seed has no such line, and its last value
        // announces 4 bytes but carries 2.
        const std::pair<const char*, std::string> seeds[] = {
            {"settings_key",
             "bayercam-registry 1\n"
             "key \\Registry\\Machine\n"
             "key \\Registry\\Machine\\SOFTWARE\n"
             "key \\Registry\\Machine\\SOFTWARE\\KESTRANCAM\n"
             "value Exposal 00000004 4 64000000\n"
             "value Gamma 00000004 4 2c010000\n"
             "value R_Gain 00000003 6 bc0200000000\n"
             "value % 00000000 0 -\n"
             "end 7\n"},
            {"escapes",
             "bayercam-registry 1\n"
             "key \\Registry\\A%0020B%00e9\n"
             "value %0025name%0000x 00000001 2 4100\n"
             "value LONG 0000000B 1 ff\n"
             "end 3\n"},
            {"truncated", "bayercam-registry 1\nkey \\Registry\\Machine\nvalue Exposal 00000004 4 6400"},
            {"empty_store", "bayercam-registry 1\nend 0\n"},
        };
        std::filesystem::create_directories(dir);
        for (const auto& [name, text] : seeds) {
            std::ofstream(std::filesystem::path(dir) / name, std::ios::binary) << text;
        }
        // Ends the process before any input runs, skipping exit handlers and static destructors.
        std::_Exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    standin::Reset(standin::ClockMode::Manual);
    standin::SetViolationHook([](const std::string& message) { Fail("stand-in violation: " + message); });
    // A .corrupt file left by an earlier input would otherwise satisfy the check for this one.
    for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
        std::filesystem::remove_all(entry.path());
    }
    const std::string path = StorePath();
    {
        // The inner scope closes the stream, and so flushes it, before SetRegistryStore reads the
        // file.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
        if (!out) {
            Fail("cannot write the store");
        }
    }

    standin::SetRegistryStore(path);
    if (standin::RegistryProblems().empty()) {
        if (!std::filesystem::exists(path)) {
            Fail("a store that loaded without a problem is gone");
        }
        CheckRoundTrip(path);
    } else {
        if (std::filesystem::exists(path)) {
            Fail("a damaged store was reported but left in place:" + Problems());
        }
        if (!std::filesystem::exists(path + ".corrupt")) {
            Fail("a damaged store was not kept aside as .corrupt:" + Problems());
        }
        // The registry starts empty: the first change makes a new store.
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, kProbeKey);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE key = nullptr;
        // Opens without creating, so the check itself leaves the registry unchanged. It must come
        // before CheckRoundTrip, which creates this very key.
        if (ZwOpenKey(&key, KEY_READ, &attributes) != STATUS_OBJECT_NAME_NOT_FOUND) {
            Fail("the registry did not start empty after a damaged store");
        }
        standin::SetRegistryStore(path);  // no file now: an empty registry, persisted
        CheckRoundTrip(path);
    }
    standin::SetRegistryStore("");
    // Both reports run before the violations are read, so anything they add to that list counts
    // against this input.
    standin::ReportLiveWork();
    standin::ReportLeaks();
    if (const std::vector<std::string> violations = standin::Violations(); !violations.empty()) {
        Fail("stand-in violation: " + violations.front());
    }
    return 0;
}
