// File calls of the stand-in: names confined to the system root folder, reads
// and writes at the file position, replacement of a written file at close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/standin.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/text_files.h"
#include "tests/support/verified_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// With OBJ_CASE_INSENSITIVE, names match in any case. The test of case passes OBJ_KERNEL_HANDLE
// alone to ask for exact matching.
constexpr ULONG kAttributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE;

// Result of one ZwCreateFile call. The information is the status block's: 1 for opened, 2 for
// created, 3 for overwritten.
struct Opened {
    NTSTATUS status;
    // Null unless the call stored a handle, as Create clears the whole struct first.
    HANDLE handle;
    ULONG_PTR information;
};

// Opens the way the calibration files are opened: FILE_OPEN with
// GENERIC_READ, FILE_OVERWRITE_IF with GENERIC_ALL | FILE_WRITE_DATA.
Opened Create(const std::wstring& name, ULONG disposition, ULONG attributes = kAttributes)
{
    // Both lengths are in bytes and come from the string's own size, not from a terminator, so a
    // name with an embedded NUL reaches the service whole.
    UNICODE_STRING string{USHORT(name.size() * sizeof(WCHAR)), USHORT(name.size() * sizeof(WCHAR)),
                          const_cast<PWSTR>(name.data())};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &string, attributes, nullptr, nullptr);
    // Seeded with values no finished open should leave, so a call that returns without filling in
    // the block fails the status comparison below.
    IO_STATUS_BLOCK io{STATUS_PENDING, 0xDEAD};
    Opened o{};
    // The access follows from the disposition, so a handle from FILE_OPEN can read but not write,
    // which the position test relies on.
    const ACCESS_MASK access = disposition == FILE_OPEN ? GENERIC_READ : GENERIC_ALL | FILE_WRITE_DATA;
    o.status = ZwCreateFile(&o.handle, access, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0, disposition,
                            FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    EXPECT_EQ(io.Status, o.status);
    o.information = io.Information;
    return o;
}

// Result of one read or write. Write leaves the bytes empty.
struct Moved {
    NTSTATUS status;
    ULONG_PTR information;
    std::string bytes;  // reads: what arrived
};

// Without an offset the service gets a null pointer and writes at the file position. With one it
// writes there, and the position moves to the end of what was written.
Moved Write(HANDLE file, const std::string& bytes, LONGLONG* offset = nullptr)
{
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at{};
    if (offset != nullptr) {
        at.QuadPart = *offset;
    }
    // The service takes a non-const buffer, so it is given a copy.
    std::string copy = bytes;
    NTSTATUS s = ZwWriteFile(file, nullptr, nullptr, nullptr, &io, copy.data(), ULONG(copy.size()),
                             offset != nullptr ? &at : nullptr, nullptr);
    EXPECT_EQ(io.Status, s);
    return {s, io.Information, {}};
}

// Offsets work as in Write. The status block must agree with the returned status on failures too,
// so a refused call has to fill it in as well.
Moved Read(HANDLE file, ULONG length, LONGLONG* offset = nullptr)
{
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at{};
    if (offset != nullptr) {
        at.QuadPart = *offset;
    }
    std::string buffer(length, '\0');
    NTSTATUS s = ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer.data(), length,
                            offset != nullptr ? &at : nullptr, nullptr);
    EXPECT_EQ(io.Status, s);
    // Cuts the buffer to what arrived: 100 bytes asked for with 5 left gives a string of 5, and a
    // failed read with a count of 0 gives an empty one. The minimum keeps a count that is too
    // large from growing the string with bytes that were not read.
    buffer.resize(std::min<size_t>(io.Information, length));
    return {s, io.Information, buffer};
}

using support::ReadText;
using support::WriteText;

// Gives each test a new base folder with two entries: the system root, and next to it a file that
// a name escaping the root would reach.
class FilesTest : public VerifiedTest {
protected:
    void SetUp() override
    {
        VerifiedTest::SetUp();
        // A fatal failure here keeps the test body from running. With an empty path, base_ and
        // root_ would be relative and the files would land in the current directory.
        ASSERT_FALSE(folder_.Path().empty());
        fs::create_directory(root_);
        WriteText(base_ / "outside.dat", "outside");
        standin::SetSystemRoot(root_.string());
    }

    void TearDown() override
    {
        standin::SetSystemRoot("");
        VerifiedTest::TearDown();
    }

    // Names of everything in the root, so leftover temporary files show up too. Sorted because
    // directory iteration has no set order.
    std::vector<std::string> RootEntries()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The order of these three members matters: each path is built from the member before it, and
    // members are initialized in order of declaration.
    support::TemporaryFolder folder_{"files-test"};
    const fs::path base_{folder_.Path()};
    const fs::path root_{base_ / "SystemRoot"};
};

TEST_F(FilesTest, RefusesEveryNameThatIsNotAPlainFileInTheSystemRoot)
{
    struct Case {
        std::wstring name;
        NTSTATUS status;
    };
    // Two kinds of refusal. A name that starts with the system root and a backslash but goes on
    // badly is invalid; a name without that start is denied. So the bare root without its
    // backslash, and a longer folder name that merely begins alike, are in the second group. The s
    // suffix keeps the characters after an embedded NUL.
    const Case cases[] = {
        {L"\\SystemRoot\\..\\outside.dat"s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\.."s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\."s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\a..b"s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\sub\\x.dat"s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\x/../../outside.dat"s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\/etc/passwd"s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\"s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\x.dat\0.txt"s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\x.dat:stream"s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\x*.dat"s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\x.dat."s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\x.dat "s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\x\x01.dat"s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\x\xD800.dat"s, STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot\\"s + std::wstring(201, L'a'), STATUS_OBJECT_NAME_INVALID},
        {L"\\SystemRoot"s, STATUS_ACCESS_DENIED},
        {L"SystemRoot\\x.dat"s, STATUS_ACCESS_DENIED},
        {L"\\SystemRootX\\x.dat"s, STATUS_ACCESS_DENIED},
        {L"\\??\\C:\\Windows\\x.dat"s, STATUS_ACCESS_DENIED},
        {L"C:\\x.dat"s, STATUS_ACCESS_DENIED},
        {L"/etc/passwd"s, STATUS_ACCESS_DENIED},
        {L"\\Device\\HarddiskVolume1\\x.dat"s, STATUS_ACCESS_DENIED},
        {L""s, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        // Both ways of opening have to refuse the name, since overwriting could also create a
        // file.
        for (ULONG disposition : {FILE_OPEN, FILE_OVERWRITE_IF}) {
            Opened o = Create(c.name, disposition);
            EXPECT_EQ(o.status, c.status) << testing::PrintToString(c.name) << " disposition " << disposition;
            EXPECT_EQ(o.handle, nullptr);
        }
    }
    EXPECT_TRUE(RootEntries().empty());
    EXPECT_EQ(ReadText(base_ / "outside.dat"), "outside");
    // The two entries are outside.dat and the root itself. A file created through a parent path
    // would be a third.
    EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 2);
}

TEST_F(FilesTest, ReadsAndWritesMoveFromThePositionOrTheGivenOffset)
{
    Opened w = Create(L"\\SystemRoot\\KSTX_640.dat", FILE_OVERWRITE_IF);
    ASSERT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, 2u) << "FILE_CREATED";
    // The two writes leave the position at 11. J then goes to offset 0 and moves the position to
    // 1, so E replaces the second letter and gives "JEllo world".
    EXPECT_EQ(Write(w.handle, "hello ").information, 6u);
    EXPECT_EQ(Write(w.handle, "world").information, 5u);
    LONGLONG zero = 0;
    EXPECT_EQ(Write(w.handle, "J", &zero).status, STATUS_SUCCESS);
    EXPECT_EQ(Write(w.handle, "E").status, STATUS_SUCCESS) << "the position follows an offset write";
    ASSERT_EQ(ZwClose(w.handle), STATUS_SUCCESS);
    EXPECT_EQ(ReadText(root_ / "KSTX_640.dat"), "JEllo world");

    Opened r = Create(L"\\SystemRoot\\KSTX_640.dat", FILE_OPEN);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 1u) << "FILE_OPENED";
    EXPECT_EQ(Read(r.handle, 4).bytes, "JEll");
    EXPECT_EQ(Read(r.handle, 2).bytes, "o ");
    LONGLONG six = 6;
    // The file has 11 bytes, so 5 remain from offset 6. A short read succeeds with the smaller
    // count; end of file is reported when nothing at all is left, as in the next read.
    Moved shortRead = Read(r.handle, 100, &six);
    EXPECT_EQ(shortRead.status, STATUS_SUCCESS);
    EXPECT_EQ(shortRead.information, 5u);
    EXPECT_EQ(shortRead.bytes, "world");
    Moved atEnd = Read(r.handle, 100);
    EXPECT_EQ(atEnd.status, STATUS_END_OF_FILE);
    EXPECT_EQ(atEnd.information, 0u);
    LONGLONG far = 1 << 20;
    EXPECT_EQ(Read(r.handle, 1, &far).status, STATUS_END_OF_FILE);
    EXPECT_EQ(Read(r.handle, 0).status, STATUS_SUCCESS) << "an empty read is no end of file";
    EXPECT_EQ(Write(r.handle, "x").status, STATUS_ACCESS_DENIED) << "FILE_OPEN is for reading";
    ASSERT_EQ(ZwClose(r.handle), STATUS_SUCCESS);
}

TEST_F(FilesTest, InjectedReadErrorsReadNothingAndMoveNothing)
{
    WriteText(root_ / "KSTX_640.bpt", "abcdef");
    Opened r = Create(L"\\SystemRoot\\KSTX_640.bpt", FILE_OPEN);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // The count is of reads still to fail, so the loop uses up both and the third read works.
    standin::FailFileReads(2);
    for (int i = 0; i < 2; ++i) {
        Moved failed = Read(r.handle, 4);
        EXPECT_EQ(failed.status, STATUS_IO_DEVICE_ERROR);
        EXPECT_EQ(failed.information, 0u);
        EXPECT_EQ(failed.bytes, "");
    }
    EXPECT_EQ(Read(r.handle, 4).bytes, "abcd") << "the position stayed";
    // This failure is still outstanding when the root is set again, which clears it. The open
    // handle survives that with its position at 4, so 2 of the 4 bytes asked for arrive.
    standin::FailFileReads(1);
    standin::SetSystemRoot(root_.string());
    EXPECT_EQ(Read(r.handle, 4).bytes, "ef") << "a new system root starts without failures";
    ASSERT_EQ(ZwClose(r.handle), STATUS_SUCCESS);
}

TEST_F(FilesTest, OverwriteReplacesTheWholeFileOnlyWhenClosed)
{
    WriteText(root_ / "KSTX_1280.dat", "old calibration, longer than the new one");
    Opened w = Create(L"\\SystemRoot\\KSTX_1280.dat", FILE_OVERWRITE_IF);
    ASSERT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, 3u) << "FILE_OVERWRITTEN";
    ASSERT_EQ(Write(w.handle, "new").status, STATUS_SUCCESS);

    // Until the close (forever, if the writer dies first) readers see the old file.
    EXPECT_EQ(ReadText(root_ / "KSTX_1280.dat"), "old calibration, longer than the new one");
    // A second open by name while the writer is still open also gets the old content, not just a
    // look at the disk.
    Opened r = Create(L"\\SystemRoot\\KSTX_1280.dat", FILE_OPEN);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Read(r.handle, 3).bytes, "old");
    ASSERT_EQ(ZwClose(r.handle), STATUS_SUCCESS);

    ASSERT_EQ(ZwClose(w.handle), STATUS_SUCCESS);
    EXPECT_EQ(ReadText(root_ / "KSTX_1280.dat"), "new");
    EXPECT_EQ(RootEntries(), std::vector<std::string>{"KSTX_1280.dat"}) << "no temporary file left";

    // Closing without any write still replaces the file, here with an empty one.
    Opened empty = Create(L"\\SystemRoot\\KSTX_1280.dat", FILE_OVERWRITE_IF);
    ASSERT_EQ(empty.status, STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(empty.handle), STATUS_SUCCESS);
    EXPECT_EQ(ReadText(root_ / "KSTX_1280.dat"), "") << "truncated";
}

TEST_F(FilesTest, ANewFileAppearsOnlyWhenClosed)
{
    Opened w = Create(L"\\SystemRoot\\KSTX_user.bpt", FILE_OVERWRITE_IF);
    ASSERT_EQ(w.status, STATUS_SUCCESS);
    ASSERT_EQ(Write(w.handle, "pairs").status, STATUS_SUCCESS);
    // The unfinished file can't be opened under its name either, even though its writer already
    // holds a handle.
    EXPECT_EQ(Create(L"\\SystemRoot\\KSTX_user.bpt", FILE_OPEN).status, STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(ZwClose(w.handle), STATUS_SUCCESS);
    EXPECT_EQ(ReadText(root_ / "KSTX_user.bpt"), "pairs");
}

TEST_F(FilesTest, OpensOnlyRegularFiles)
{
    fs::create_directory(root_ / "folder.dat");
    // The link itself lies in the root but its target doesn't, so following it would read or
    // overwrite a file outside.
    fs::create_symlink(base_ / "outside.dat", root_ / "link.dat");
    // Opening a FIFO normally waits for the other end, so an implementation that opened first and
    // checked the type later could hang here.
    ASSERT_EQ(mkfifo((root_ / "fifo.dat").c_str(), 0600), 0);
    struct Case {
        std::wstring name;
        NTSTATUS open;
        NTSTATUS overwrite;
    };
    const Case cases[] = {
        {L"\\SystemRoot\\missing.dat", STATUS_OBJECT_NAME_NOT_FOUND, STATUS_SUCCESS},
        {L"\\SystemRoot\\folder.dat", STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
        {L"\\SystemRoot\\link.dat", STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
        {L"\\SystemRoot\\fifo.dat", STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        // FILE_OPEN comes first because the overwrite creates missing.dat, which would then be
        // found.
        Opened o = Create(c.name, FILE_OPEN);
        EXPECT_EQ(o.status, c.open);
        Opened w = Create(c.name, FILE_OVERWRITE_IF);
        EXPECT_EQ(w.status, c.overwrite);
        // Of these cases just missing.dat gets a handle. Its data appears in the root after the
        // close, as checked at the end.
        if (w.handle != nullptr) {
            ASSERT_EQ(Write(w.handle, "data").status, STATUS_SUCCESS);
            ASSERT_EQ(ZwClose(w.handle), STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(ReadText(base_ / "outside.dat"), "outside") << "a link is never followed";
    EXPECT_EQ(ReadText(root_ / "missing.dat"), "data");
}

TEST_F(FilesTest, EveryWriteLeavesItsOutcomeForTheApplication)
{
    fs::create_directory(root_ / "folder.dat");
    Opened ok = Create(L"\\SystemRoot\\KSTX_640.dat", FILE_OVERWRITE_IF);
    ASSERT_EQ(Write(ok.handle, "data").status, STATUS_SUCCESS);
    EXPECT_TRUE(standin::FileWrites().empty()) << "a write is an outcome only once closed";
    ASSERT_EQ(ZwClose(ok.handle), STATUS_SUCCESS);
    // A refused open for writing is an outcome at once, with no handle to close.
    EXPECT_EQ(Create(L"\\SystemRoot\\folder.dat", FILE_OVERWRITE_IF).status, STATUS_ACCESS_DENIED);

    // Outcomes are in the order they came about, and paths are those on the host. The error is the
    // host's text for the failure.
    std::vector<standin::FileWrite> writes = standin::FileWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].path, (root_ / "KSTX_640.dat").string());
    EXPECT_TRUE(writes[0].stored);
    EXPECT_EQ(writes[1].path, (root_ / "folder.dat").string());
    EXPECT_FALSE(writes[1].stored);
    EXPECT_EQ(writes[1].error, "Is a directory");
    // Setting the root again empties the list, even when the folder is the same.
    standin::SetSystemRoot(root_.string());
    EXPECT_TRUE(standin::FileWrites().empty());
}

TEST_F(FilesTest, CaseInsensitiveNamesFindTheExistingFile)
{
    WriteText(root_ / "KSTX_640.dat", "gains");
    // Both the root's name and the file's name differ in case from what is stored.
    Opened r = Create(L"\\systemroot\\kstx_640.DAT", FILE_OPEN);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Read(r.handle, 10).bytes, "gains");
    ASSERT_EQ(ZwClose(r.handle), STATUS_SUCCESS);

    // The overwrite goes to the existing file and keeps its spelling on disk. Otherwise the folder
    // would hold two files that differ just in case.
    Opened w = Create(L"\\SystemRoot\\Kstx_640.dat", FILE_OVERWRITE_IF);
    ASSERT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, 3u) << "FILE_OVERWRITTEN";
    ASSERT_EQ(Write(w.handle, "new gains").status, STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(w.handle), STATUS_SUCCESS);
    EXPECT_EQ(RootEntries(), std::vector<std::string>{"KSTX_640.dat"});
    EXPECT_EQ(ReadText(root_ / "KSTX_640.dat"), "new gains");

    // With exact matching, a wrong case in the file name means no such file, while a wrong case in
    // the root's name means the path is not under the system root at all, hence the different
    // statuses.
    EXPECT_EQ(Create(L"\\SystemRoot\\kstx_640.DAT", FILE_OPEN, OBJ_KERNEL_HANDLE).status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Create(L"\\systemroot\\KSTX_640.dat", FILE_OPEN, OBJ_KERNEL_HANDLE).status, STATUS_ACCESS_DENIED);
}

TEST_F(FilesTest, NamesOutsideAsciiBecomeUtf8)
{
    // These characters take two, three and four bytes in UTF-8. A lone surrogate has no UTF-8 form
    // and is among the refused names above.
    Opened w = Create(L"\\SystemRoot\\Kalibrierung_\u00e4\u20ac\U0001F600.dat", FILE_OVERWRITE_IF);
    ASSERT_EQ(w.status, STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(w.handle), STATUS_SUCCESS);
    EXPECT_EQ(RootEntries(), std::vector<std::string>{"Kalibrierung_\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80.dat"});
}

TEST_F(FilesTest, WithoutASystemRootNothingOpens)
{
    // Undoes the root chosen in SetUp. Even the overwrite, which needs no existing file, then
    // fails for want of a path.
    standin::SetSystemRoot("");
    EXPECT_EQ(Create(L"\\SystemRoot\\KSTX_640.dat", FILE_OVERWRITE_IF).status, STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(Create(L"\\SystemRoot\\KSTX_640.dat", FILE_OPEN).status, STATUS_OBJECT_PATH_NOT_FOUND);
}

// Each report names the service and the call's site in the caller.
TEST_F(FilesTest, MisuseByTheCallerIsReported)
{
    WriteText(root_ / "a.dat", "abc");
    Opened r = Create(L"\\SystemRoot\\a.dat", FILE_OPEN);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(r.handle), STATUS_SUCCESS);
    // The handle was valid until the close, so this is a stale handle and not a made-up value.
    EXPECT_EQ(Read(r.handle, 1).status, STATUS_INVALID_HANDLE);
    EXPECT_TRUE(OneViolationMentioning({"ZwReadFile", "handle", "test_files.cpp"}));

    // A handle of another kind is no file handle.
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, L"\\Registry\\Machine\\SOFTWARE\\FilesTest");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &keyName, kAttributes, nullptr, nullptr);
    HANDLE key = nullptr;
    standin::SetRegistryStore("");
    // The key is created to get a live handle that belongs to something other than a file. The
    // later close succeeds, so the failed write left it usable.
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Write(key, "x").status, STATUS_INVALID_HANDLE);
    EXPECT_TRUE(OneViolationMentioning({"ZwWriteFile", "handle", "test_files.cpp"}));
    ASSERT_EQ(ZwClose(key), STATUS_SUCCESS);

    KIRQL old;
    // File services must be called at PASSIVE_LEVEL. DISPATCH_LEVEL is 2, the number expected in
    // the report.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Opened atDispatch = Create(L"\\SystemRoot\\a.dat", FILE_OPEN);
    // Lowered before the results are checked, so that the checks run at the level the test started
    // with.
    KeLowerIrql(old);
    EXPECT_EQ(atDispatch.handle, nullptr);
    EXPECT_TRUE(OneViolationMentioning({"ZwCreateFile", "IRQL 2", "test_files.cpp"}));
}

}  // namespace
