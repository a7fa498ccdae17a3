// Registry calls of the stand-in and the store file behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/standin.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/text_files.h"
#include "tests/support/verified_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::wstring kCameraKey = L"\\Registry\\Machine\\SOFTWARE\\KESTRANCAM";

// A UNICODE_STRING over its own copy of the text.
struct Name {
    explicit Name(std::wstring s) : text(std::move(s))
    {
        // Lengths count bytes, not characters, and leave out a terminator: "Exposal" gives 7 *
        // sizeof(WCHAR). An embedded zero stays part of the name.
        string.Length = USHORT(text.size() * sizeof(WCHAR));
        string.MaximumLength = string.Length;
        string.Buffer = text.data();
    }
    // A copy's Buffer would still point into the text of the original.
    Name(const Name&) = delete;
    std::wstring text;
    UNICODE_STRING string;
};

// Closes the key at the end of the scope.
struct Key {
    Key() = default;
    Key(const Key&) = delete;
    ~Key()
    {
        if (handle != nullptr) {
            // Expects the close to succeed, so a test that closes the handle itself must set it to
            // nullptr first.
            EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        }
    }
    HANDLE handle = nullptr;
};

// Pass a Key that is not open yet: the call writes over the handle without closing an earlier one.
// Where creation fails, the tests expect the handle to stay null, which leaves the destructor
// nothing to close.
NTSTATUS CreateKey(const std::wstring& path, Key& key, ULONG* disposition = nullptr)
{
    Name name(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name.string, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwCreateKey(&key.handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
}

// Opens for reading by default; writing through such a handle is refused, so tests that set values
// use CreateKey.
NTSTATUS OpenKey(const std::wstring& path, Key& key, ACCESS_MASK access = KEY_READ)
{
    Name name(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name.string, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(&key.handle, access, &attributes);
}

// Takes the data by value because the call wants a pointer to non-const memory. Empty data goes
// through with length 0 and a pointer that may be null.
NTSTATUS SetValue(HANDLE key, const std::wstring& valueName, ULONG type, std::vector<uint8_t> data)
{
    Name name(valueName);
    return ZwSetValueKey(key, &name.string, 0, type, data.data(), ULONG(data.size()));
}

// Reads the partial-information layout by offset: title index at 0, type at 4, data length at 8,
// data from 12. A 4-byte value therefore takes 16 bytes.
struct Answer {
    NTSTATUS status;
    ULONG resultLength;
    std::vector<uint8_t> buffer;  // what the call wrote, header included
    ULONG Type() const { return Field(4); }
    ULONG DataLength() const { return Field(8); }
    // Needs an answer that holds all its data. After STATUS_BUFFER_OVERFLOW the stored length can
    // reach past the end of the buffer.
    std::vector<uint8_t> Data() const { return {buffer.begin() + 12, buffer.begin() + 12 + DataLength()}; }
    ULONG Field(size_t offset) const
    {
        ULONG v = 0;
        // Copies the bytes instead of casting, so alignment does not matter. The buffer must reach
        // at least 4 bytes past the offset.
        std::memcpy(&v, buffer.data() + offset, 4);
        return v;
    }
};

// The default buffer of 2 MiB is larger than any value the tests store, so a plain query never
// comes up short.
Answer Query(HANDLE key, const std::wstring& valueName, ULONG bufferLength = 1 << 21)
{
    Name name(valueName);
    Answer a{};
    // A fill that shows which bytes the call left alone; resultLength gets a marker too, so a
    // length that was never written stands out.
    a.buffer.assign(bufferLength, 0xEE);
    a.resultLength = 0xDEADBEEF;
    a.status =
        ZwQueryValueKey(key, &name.string, KeyValuePartialInformation, a.buffer.data(), bufferLength, &a.resultLength);
    return a;
}

using support::ReadText;
using support::WriteText;

class RegistryTest : public VerifiedTest {
protected:
    void SetUp() override
    {
        VerifiedTest::SetUp();
        // With an empty path the store name would be relative and the tests would write to the
        // current directory.
        ASSERT_FALSE(folder_.Path().empty());
        standin::SetRegistryStore(store_.string());
    }

    void TearDown() override
    {
        // Detaches the store first, so that nothing done after this writes to the test's folder.
        standin::SetRegistryStore("");
        VerifiedTest::TearDown();
    }

    // Loads the store file again, as a new run of the host would.
    void Reload() { standin::SetRegistryStore(store_.string()); }

    // Every file in the folder, by name.
    std::vector<std::string> Files()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The three members are initialised in this order, each from the one before, so they must not
    // be rearranged.
    support::TemporaryFolder folder_{"registry-test"};
    const fs::path dir_{folder_.Path()};
    // Not const, because one test moves the store into a subfolder and relies on Reload using the
    // new path.
    fs::path store_{dir_ / "registry.store"};
};

struct StoredValue {
    std::wstring name;
    ULONG type;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // The step of 37 is odd, so the pattern repeats only after 256 bytes and shifted or
        // swapped data shows. Seed 1 gives 1, 38, 75.
        v[i] = uint8_t(seed + i * 37);
    }
    return v;
}

TEST_F(RegistryTest, KeepsValuesOfEveryTypeAndSizeExactlyAcrossAReload)
{
    // Covers the awkward cases for a text file: empty data, embedded zeros, a type outside the
    // usual set, an empty name, and names with spaces, percent signs and backslashes. The 122-byte
    // value needs 122 + 12 = 134 bytes with its header, and the next one is a byte longer.
    const std::vector<StoredValue> values = {
        {L"Exposal", REG_DWORD, {100, 0, 0, 0}},
        {L"Gamma", REG_DWORD, {0x2C, 0x01, 0, 0}},
        {L"Text", REG_SZ, {'a', 0, 'b', 0, 0, 0}},
        {L"Empty", REG_BINARY, {}},
        {L"FitsTheDriverBuffer", REG_BINARY, Bytes(122, 1)},
        {L"OneByteTooMany", REG_BINARY, Bytes(123, 2)},
        {L"Large", REG_BINARY, Bytes(70000, 3)},
        {L"", REG_DWORD, {1, 2, 3, 4}},
        {L"Odd type", 0xDEADBEEF, {0, 0xFF, 0x25, 0x0A}},
        {L"with space, %, \\ and \u00e9", REG_NONE, {0x20}},
    };
    {
        Key key;
        ASSERT_EQ(CreateKey(kCameraKey, key), STATUS_SUCCESS);
        for (const StoredValue& v : values) {
            ASSERT_EQ(SetValue(key.handle, v.name, v.type, v.data), STATUS_SUCCESS);
        }
    }
    // The first pass reads the values as set; the second reads them after the store has been
    // loaded again.
    for (int pass = 0; pass < 2; ++pass) {
        Key key;
        ASSERT_EQ(OpenKey(kCameraKey, key), STATUS_SUCCESS);
        for (const StoredValue& v : values) {
            Answer a = Query(key.handle, v.name);
            ASSERT_EQ(a.status, STATUS_SUCCESS) << "pass " << pass;
            EXPECT_EQ(a.resultLength, 12 + v.data.size());
            EXPECT_EQ(a.Field(0), 0u);
            EXPECT_EQ(a.Type(), v.type);
            EXPECT_EQ(a.Data(), v.data);
        }
        Reload();
        EXPECT_TRUE(standin::RegistryProblems().empty());
    }
}

TEST_F(RegistryTest, QueryTellsTheSizeNeededWhenTheBufferIsShort)
{
    Key key;
    ASSERT_EQ(CreateKey(kCameraKey, key), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key.handle, L"Exposal", REG_DWORD, {0x10, 0x27, 0, 0}), STATUS_SUCCESS);
    struct Case {
        ULONG bufferLength;
        NTSTATUS status;
    };
    // The limits follow from a 12-byte header and 4 bytes of data. Below 12 not even the header
    // fits, from 12 to 15 the header fits but not all the data, and from 16 on everything does.
    const Case cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL}, {11, STATUS_BUFFER_TOO_SMALL}, {12, STATUS_BUFFER_OVERFLOW},
        {15, STATUS_BUFFER_OVERFLOW}, {16, STATUS_SUCCESS},          {134, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        Answer a = Query(key.handle, L"Exposal", c.bufferLength);
        EXPECT_EQ(a.status, c.status) << c.bufferLength;
        // The size needed is reported in every case, even with no buffer at all.
        EXPECT_EQ(a.resultLength, 16u) << c.bufferLength;
        if (c.status == STATUS_BUFFER_OVERFLOW) {
            // On overflow the header is still filled in, with the full length and not the part
            // that fitted.
            EXPECT_EQ(a.Type(), REG_DWORD);
            EXPECT_EQ(a.DataLength(), 4u);
        }
        if (c.status == STATUS_BUFFER_TOO_SMALL && c.bufferLength > 0) {
            EXPECT_EQ(a.buffer, std::vector<uint8_t>(c.bufferLength, 0xEE)) << "nothing written";
        }
    }
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound)
{
    Key missing;
    EXPECT_EQ(OpenKey(kCameraKey, missing), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(missing.handle, nullptr);

    Key key;
    ASSERT_EQ(CreateKey(kCameraKey, key), STATUS_SUCCESS);
    EXPECT_EQ(Query(key.handle, L"Exposal").status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, CreateKeyTellsWhetherItCreatedTheKey)
{
    ULONG disposition = 0;
    {
        Key key;
        ASSERT_EQ(CreateKey(kCameraKey, key, &disposition), STATUS_SUCCESS);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    }
    {
        Key key;
        // The same path in another case must open the existing key, not create a second one.
        ASSERT_EQ(CreateKey(L"\\REGISTRY\\machine\\software\\kestrancam", key, &disposition), STATUS_SUCCESS);
        EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    }
    // Stays open across the Reload below. Its destructor expects a successful close, so handles
    // must survive a reload.
    Key parent;
    EXPECT_EQ(OpenKey(L"\\Registry\\Machine\\SOFTWARE", parent), STATUS_SUCCESS) << "ancestors exist";
    Reload();
    Key reloaded;
    ASSERT_EQ(CreateKey(kCameraKey, reloaded, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY) << "a key without values persists";
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling)
{
    {
        Key key;
        ASSERT_EQ(CreateKey(kCameraKey, key), STATUS_SUCCESS);
        ASSERT_EQ(SetValue(key.handle, L"Exposal", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
        // Replaces the data of the existing value, whose name keeps its first spelling.
        ASSERT_EQ(SetValue(key.handle, L"EXPOSAL", REG_DWORD, {2, 0, 0, 0}), STATUS_SUCCESS);
    }
    Reload();
    Key key;
    ASSERT_EQ(OpenKey(L"\\registry\\MACHINE\\Software\\KestranCam", key), STATUS_SUCCESS);
    Answer a = Query(key.handle, L"exposal");
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.Data(), (std::vector<uint8_t>{2, 0, 0, 0}));
    const std::string text = ReadText(store_);
    // The space after the name makes sure the whole name is matched.
    EXPECT_NE(text.find("value Exposal "), std::string::npos) << text;
    EXPECT_EQ(text.find("EXPOSAL"), std::string::npos) << "one value, not two";
}

TEST_F(RegistryTest, AKeyOpenedForReadingRefusesWrites)
{
    {
        Key key;
        ASSERT_EQ(CreateKey(kCameraKey, key), STATUS_SUCCESS);
        ASSERT_EQ(SetValue(key.handle, L"Exposal", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    }
    Key key;
    ASSERT_EQ(OpenKey(kCameraKey, key, KEY_READ), STATUS_SUCCESS);
    EXPECT_EQ(SetValue(key.handle, L"Exposal", REG_DWORD, {9, 0, 0, 0}), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Query(key.handle, L"Exposal").Data(), (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST_F(RegistryTest, RefusesKeyNamesThatAreNotAbsoluteRegistryPaths)
{
    // Each entry breaks a rule: no leading backslash, nothing below the root, an empty component,
    // a backslash at the end, a different root, a zero inside the name, or no name at all. The s
    // suffix matters for the embedded zero, which would otherwise end the string early.
    const std::wstring names[] = {
        L"Registry\\Machine\\SOFTWARE\\X"s,
        L"\\Registry"s,
        L"\\Registry\\"s,
        L"\\Registry\\Machine\\\\X"s,
        L"\\Registry\\Machine\\X\\"s,
        L"\\Other\\Machine\\X"s,
        L"\\Registry\\Mach\0ine\\X"s,
        L""s,
    };
    for (const std::wstring& name : names) {
        Key created;
        EXPECT_EQ(CreateKey(name, created), STATUS_OBJECT_NAME_INVALID) << testing::PrintToString(name);
        EXPECT_EQ(created.handle, nullptr);
        Key opened;
        EXPECT_EQ(OpenKey(name, opened), STATUS_OBJECT_NAME_INVALID) << testing::PrintToString(name);
    }
    EXPECT_FALSE(fs::exists(store_)) << "nothing was created";
}

TEST_F(RegistryTest, OnlyChangesRewriteTheStore)
{
    Key key;
    ASSERT_EQ(CreateKey(kCameraKey, key), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key.handle, L"Exposal", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    ASSERT_TRUE(fs::exists(store_));
    const std::string before = ReadText(store_);
    // Deleting the file makes any rewrite visible, because only a write can bring it back.
    fs::remove(store_);

    Key again;
    ASSERT_EQ(CreateKey(kCameraKey, again), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key.handle, L"Exposal", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(store_)) << "opening a key or writing the same value changes nothing";

    ASSERT_EQ(SetValue(key.handle, L"Exposal", REG_BINARY, {1, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_TRUE(fs::exists(store_)) << "a new type is a change";
    EXPECT_EQ(Files(), std::vector<std::string>{"registry.store"}) << "no temporary file left";
    // A search backwards from position 0 can match only at the start, so this checks that the
    // store begins with the header line.
    EXPECT_EQ(before.rfind("bayercam-registry 1\n", 0), 0u) << before;
}

TEST_F(RegistryTest, LeftOverTemporaryFileOfAnInterruptedUpdateIsDiscarded)
{
    {
        Key key;
        ASSERT_EQ(CreateKey(kCameraKey, key), STATUS_SUCCESS);
        ASSERT_EQ(SetValue(key.handle, L"Exposal", REG_DWORD, {7, 0, 0, 0}), STATUS_SUCCESS);
    }
    const std::string good = ReadText(store_);
    // A crash after writing part of the next store, before the rename.
    WriteText(dir_ / "registry.store.tmp", good.substr(0, good.size() / 2));
    // Expects the leftover to be removed and mentioned as a notice, not as a problem, since the
    // real store is intact.
    Reload();

    EXPECT_TRUE(standin::RegistryProblems().empty());
    ASSERT_EQ(standin::RegistryNotices().size(), 1u);
    EXPECT_NE(standin::RegistryNotices()[0].find("interrupted"), std::string::npos);
    EXPECT_EQ(Files(), std::vector<std::string>{"registry.store"});
    Key key;
    ASSERT_EQ(OpenKey(kCameraKey, key), STATUS_SUCCESS);
    EXPECT_EQ(Query(key.handle, L"Exposal").Data(), (std::vector<uint8_t>{7, 0, 0, 0})) << "the old store stands";
}

TEST_F(RegistryTest, DamagedStoreIsSetAsideAndTheRegistryStartsEmpty)
{
    const std::string header = "bayercam-registry 1\n";
    const std::string key = "key \\Registry\\Machine\\SOFTWARE\\KESTRANCAM\n";
    // A value line holds the name, the type in eight hex digits, the length in decimal and the
    // data in hex; 64000000 is 100 in little-endian order. The end line counts the lines after the
    // header, here one key and one value.
    const std::string good = header + key + "value Exposal 00000004 4 64000000\nend 2\n";
    struct Case {
        const char* what;
        std::string text;
    };
    // Entries with an end line mostly keep its count right, so that the named fault is what gets
    // the file rejected. The huge length is 2 to the power 32, which would turn into 0 in 32 bits,
    // and 1048577 is one byte over 1 MiB. Cutting 20 characters into the value line leaves "value
    // Exposal 000000".
    const Case cases[] = {
        {"empty file", ""},
        {"cut inside the end line", good.substr(0, good.size() - 3)},
        {"cut at a line end, end line lost", header + key + "value Exposal 00000004 4 64000000\n"},
        {"cut inside a value", good.substr(0, header.size() + key.size() + 20)},
        {"other version", "bayercam-registry 2\nend 0\n"},
        {"no newline at the end", header + "end 0"},
        {"value before any key", header + "value Exposal 00000004 4 64000000\nend 1\n"},
        {"huge length", header + key + "value Big 00000003 4294967296 00\nend 2\n"},
        {"length above the limit", header + key + "value Big 00000003 1048577 00\nend 2\n"},
        {"length and data disagree", header + key + "value Exposal 00000004 4 640000\nend 2\n"},
        {"bad hex", header + key + "value Exposal 00000004 1 zz\nend 2\n"},
        {"missing fields", header + key + "value Exposal 00000004\nend 2\n"},
        {"extra field", header + key + "value Exposal 00000004 1 00 00\nend 2\n"},
        {"short type", header + key + "value Exposal 4 1 00\nend 2\n"},
        {"signed length", header + key + "value Exposal 00000004 -1 00\nend 2\n"},
        {"empty data written as nothing", header + key + "value Exposal 00000004 0 \nend 2\n"},
        {"bad escape", header + "key \\Registry\\Machine\\%00G1\nend 1\n"},
        {"tab inside a name", header + "key \\Registry\\Machine\\a\tb\nend 1\n"},
        {"key outside the registry", header + "key \\Other\\X\nend 1\n"},
        {"key twice, in another case", header + key + "key \\REGISTRY\\machine\\software\\kestrancam\nend 2\n"},
        {"value twice, in another case",
         header + key + "value Exposal 00000004 1 00\nvalue EXPOSAL 00000004 1 01\nend 3\n"},
        {"end count wrong", header + key + "end 5\n"},
        {"data after the end line", good + "key \\Registry\\Machine\\X\n"},
        {"CRLF line ends", "bayercam-registry 1\r\nend 0\r\n"},
        {"binary garbage",
         "\x7f"
         "ELF\0\0\x01\xff\n\n"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(store_, c.text);
        Reload();
        std::vector<std::string> problems = standin::RegistryProblems();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find("damaged"), std::string::npos) << problems[0];
        EXPECT_FALSE(fs::exists(store_));
        // The damaged file is moved, not rewritten, so its bytes must match exactly.
        EXPECT_EQ(ReadText(dir_ / "registry.store.corrupt"), c.text) << "kept aside as it was";
        Key missing;
        EXPECT_EQ(OpenKey(kCameraKey, missing), STATUS_OBJECT_NAME_NOT_FOUND);

        // The registry has to be usable at once, and its new store must leave the file set aside
        // alone.
        Key created;
        ASSERT_EQ(CreateKey(kCameraKey, created), STATUS_SUCCESS);
        ASSERT_EQ(SetValue(created.handle, L"Exposal", REG_DWORD, {5, 0, 0, 0}), STATUS_SUCCESS);
        EXPECT_EQ(ReadText(dir_ / "registry.store.corrupt"), c.text) << "never overwritten";
        // Frees the name for the next case; otherwise the next damaged store would be set aside
        // under a numbered name.
        fs::remove(dir_ / "registry.store.corrupt");
    }
    // The same good text loads.
    WriteText(store_, good);
    Reload();
    EXPECT_TRUE(standin::RegistryProblems().empty());
    Key loaded;
    ASSERT_EQ(OpenKey(kCameraKey, loaded), STATUS_SUCCESS);
    EXPECT_EQ(Query(loaded.handle, L"Exposal").Data(), (std::vector<uint8_t>{0x64, 0, 0, 0}));
}

TEST_F(RegistryTest, AStoreSetAsideEarlierIsNotOverwritten)
{
    // Neither text has the header line, so each load finds a damaged store and moves it away.
    WriteText(store_, "first");
    Reload();
    WriteText(store_, "second");
    Reload();
    EXPECT_EQ(ReadText(dir_ / "registry.store.corrupt"), "first");
    EXPECT_EQ(ReadText(dir_ / "registry.store.corrupt.1"), "second");
}

TEST_F(RegistryTest, AChangeThatCannotBeStoredIsNotMade)
{
    const fs::path folder = dir_ / "state";
    store_ = folder / "registry.store";
    Reload();  // the folder does not exist yet
    {
        Key key;
        // Checks only that the call fails and leaves no handle; the exact status is not fixed
        // here.
        EXPECT_FALSE(NT_SUCCESS(CreateKey(kCameraKey, key)));
        EXPECT_EQ(key.handle, nullptr);
        EXPECT_EQ(standin::RegistryProblems().size(), 1u);
        Key missing;
        EXPECT_EQ(OpenKey(kCameraKey, missing), STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // No reload is needed after this: the next change tries the same path again and succeeds.
    fs::create_directory(folder);
    Key key;
    ASSERT_EQ(CreateKey(kCameraKey, key), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key.handle, L"Exposal", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    // Takes the folder away under an open key, so the next write to the store must fail and the
    // change must be undone or never applied.
    fs::remove_all(folder);
    EXPECT_FALSE(NT_SUCCESS(SetValue(key.handle, L"Exposal", REG_DWORD, {2, 0, 0, 0})));
    EXPECT_EQ(Query(key.handle, L"Exposal").Data(), (std::vector<uint8_t>{1, 0, 0, 0})) << "old value in place";
}

TEST_F(RegistryTest, AStoreThatCannotBeReadIsNeverReplaced)
{
    // A directory in place of the file makes reading fail without saying anything about its
    // contents, so it must be neither set aside nor replaced.
    fs::create_directory(store_);
    Reload();
    ASSERT_EQ(standin::RegistryProblems().size(), 1u);
    EXPECT_NE(standin::RegistryProblems()[0].find("cannot be read"), std::string::npos);
    Key key;
    ASSERT_EQ(CreateKey(kCameraKey, key), STATUS_SUCCESS);
    // Unlike a failed write, an unreadable store does not block changes: they succeed and stay in
    // memory.
    ASSERT_EQ(SetValue(key.handle, L"Exposal", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(Query(key.handle, L"Exposal").status, STATUS_SUCCESS) << "kept in memory";
    EXPECT_TRUE(fs::is_directory(store_));
}

TEST_F(RegistryTest, WithoutAStoreFileTheRegistryLivesInMemory)
{
    // Replaces the store path that SetUp set, so this test runs without a file although the folder
    // exists.
    standin::SetRegistryStore("");
    Key key;
    ASSERT_EQ(CreateKey(kCameraKey, key), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key.handle, L"Exposal", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(Query(key.handle, L"Exposal").status, STATUS_SUCCESS);
    EXPECT_TRUE(Files().empty());
}

TEST_F(RegistryTest, ConcurrentWritersAllPersist)
{
    constexpr int kThreads = 4;
    constexpr int kValues = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            Key key;
            // Each thread writes under its own subkey, Writer0 to Writer3, so the shared part is
            // the registry and its one store file. A failed ASSERT here ends only this thread's
            // function, not the test.
            ASSERT_EQ(CreateKey(kCameraKey + L"\\Writer" + wchar_t(L'0' + t), key), STATUS_SUCCESS);
            for (int v = 0; v < kValues; ++v) {
                // The names run from VA to VT, all upper case, so no two fall together when case
                // is ignored.
                std::wstring name = L"V" + std::wstring(1, wchar_t(L'A' + v));
                ASSERT_EQ(SetValue(key.handle, name, REG_DWORD, {uint8_t(t), uint8_t(v), 0, 0}), STATUS_SUCCESS);
                ASSERT_EQ(Query(key.handle, name).status, STATUS_SUCCESS);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Loads everything from the file, so an update lost between threads would show among the 80
    // values. Each value holds its thread and index, which also reveals a mix-up.
    Reload();
    for (int t = 0; t < kThreads; ++t) {
        Key key;
        ASSERT_EQ(OpenKey(kCameraKey + L"\\Writer" + wchar_t(L'0' + t), key), STATUS_SUCCESS);
        for (int v = 0; v < kValues; ++v) {
            EXPECT_EQ(Query(key.handle, L"V" + std::wstring(1, wchar_t(L'A' + v))).Data(),
                      (std::vector<uint8_t>{uint8_t(t), uint8_t(v), 0, 0}));
        }
    }
}

// Each report names the service and the call's site in the caller.
TEST_F(RegistryTest, MisuseByTheCallerIsReported)
{
    Key key;
    ASSERT_EQ(CreateKey(kCameraKey, key), STATUS_SUCCESS);
    HANDLE stale = key.handle;
    ASSERT_EQ(ZwClose(stale), STATUS_SUCCESS);
    // The handle is closed already; left in place, the destructor would close it again and fail
    // the test.
    key.handle = nullptr;
    EXPECT_EQ(Query(stale, L"Exposal").status, STATUS_INVALID_HANDLE);
    // Takes this report before the next misuse, so that each check sees only its own. The site is
    // this file because the Query helper makes the call.
    EXPECT_TRUE(OneViolationMentioning({"ZwQueryValueKey", "handle", "test_registry.cpp"}));

    Key open;
    ASSERT_EQ(OpenKey(kCameraKey, open), STATUS_SUCCESS);
    // A length of 3 bytes is not a whole number of 16-bit characters, although it fits the maximum
    // of 4.
    UNICODE_STRING odd{3, 4, const_cast<PWSTR>(L"ab")};
    ULONG length = 0;
    uint8_t buffer[16];
    EXPECT_EQ(ZwQueryValueKey(open.handle, &odd, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(OneViolationMentioning({"ZwQueryValueKey", "UNICODE_STRING", "test_registry.cpp"}));

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Answer a = Query(open.handle, L"Exposal");
    // Back to the old level before the checks, so that only the query runs at the raised IRQL.
    KeLowerIrql(old);
    EXPECT_NE(a.status, STATUS_SUCCESS);
    EXPECT_TRUE(OneViolationMentioning({"ZwQueryValueKey", "IRQL 2", "test_registry.cpp"}));
}

}  // namespace
