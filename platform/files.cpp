// File calls of the stand-in: "\SystemRoot\NAME" is the file NAME directly in
// the system root folder; nothing else is reachable.
//
// A file opened with FILE_OVERWRITE_IF is written to a temporary file beside
// it and renamed onto its name when the handle is closed, so a reader never
// sees a half-written file: until the close (and forever, if the writer dies
// first or a write failed) the old file stays as it was.
#define _FILE_OFFSET_BITS 64  // 64-bit file offsets on the 32-bit build too

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle_table.h"
#include "platform/kernel.h"
#include "platform/kernel_internal.h"
#include "platform/standin.h"

namespace {

constexpr ULONG_PTR kFileOpened = 1;
constexpr ULONG_PTR kFileCreated = 2;
constexpr ULONG_PTR kFileOverwritten = 3;
constexpr NTSTATUS kStatusDiskFull = (NTSTATUS)0xC000007F;
constexpr ACCESS_MASK kReadAccess = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr ACCESS_MASK kWriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA;
// Leaves room for the temporary name (".NAME.tmp-XXXXXX") within NAME_MAX.
constexpr size_t kMaxNameBytes = 200;
// One write call of the host moves at most this much (a ULONG length may
// exceed what ssize_t holds on the 32-bit build).
constexpr size_t kMaxChunk = size_t(1) << 30;
// Reads go through a buffer of this size (see ZwReadFile).
constexpr size_t kReadChunk = size_t(1) << 20;
// byteOffset values with a meaning of their own.
constexpr LONGLONG kUseFilePointerPosition = -2;
constexpr LONGLONG kWriteToEndOfFile = -1;

struct Root {
    std::mutex mutex;       // guards the fields below
    std::string directory;  // empty: no file can be opened
    std::vector<standin::FileWrite> writes;
    uint64_t readsToFail = 0;  // see FailFileReads
};

Root& TheRoot()
{
    static Root root;
    return root;
}

struct OpenFile {
    std::mutex mutex;  // guards the fields below against calls on the same handle
    int fd = -1;
    bool canRead = false;
    bool canWrite = false;
    int writeError = 0;  // errno of the first failed write; a failed write must not be committed
    int64_t position = 0;
    std::string path;      // the file's own name in the system root
    std::string tempPath;  // written files only: where the data goes until the close
};

void RecordWrite(const std::string& path, int error)
{
    std::lock_guard<std::mutex> lock(TheRoot().mutex);
    TheRoot().writes.push_back({path, error == 0, error == 0 ? std::string() : std::string(std::strerror(error))});
}

void SyncDirectoryOf(const std::string& path)
{
    int fd = ::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// ZwClose: a written file takes its name only now, and only when everything
// written reached the disk.
void CloseFile(void* object)
{
    auto* file = static_cast<OpenFile*>(object);
    if (file->tempPath.empty()) {
        ::close(file->fd);
    } else {
        int error = file->writeError;
        if (error == 0 && ::fsync(file->fd) != 0) {
            error = errno;
        }
        if (::close(file->fd) != 0 && error == 0) {
            error = errno;
        }
        if (error == 0 && ::rename(file->tempPath.c_str(), file->path.c_str()) != 0) {
            error = errno;
        }
        if (error == 0) {
            SyncDirectoryOf(file->path);
        } else {
            ::unlink(file->tempPath.c_str());
        }
        RecordWrite(file->path, error);
    }
    delete file;
}

bool CheckPassive(const char* service, const std::source_location& site)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql == PASSIVE_LEVEL) {
        return true;
    }
    standin::ReportViolation(std::string(service) + " called at IRQL " + std::to_string(irql) +
                             ": file calls need PASSIVE_LEVEL" + standin::internal::At(site));
    return false;
}

NTSTATUS Misuse(const char* service, const char* what, const std::source_location& site)
{
    standin::ReportViolation(std::string(service) + ": " + what + standin::internal::At(site));
    return STATUS_INVALID_PARAMETER;
}

char16_t FoldUnit(char16_t c)
{
    return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
}

bool SameFolded(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return FoldUnit(x) == FoldUnit(y); });
}

bool SameFoldedUtf8(std::string_view a, std::string_view b)
{
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// UTF-16 to UTF-8; false for an unpaired surrogate.
bool ToUtf8(std::u16string_view s, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) {
                return false;
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// A plain file name: no separators, no "..", no characters the target's file
// system refuses or strips (control characters, reserved punctuation, a
// trailing dot or space), no unpaired surrogates.
bool ValidLeaf(std::u16string_view leaf, std::string& utf8)
{
    if (leaf.empty() || leaf.find(u"..") != std::u16string_view::npos || leaf.back() == u'.' || leaf.back() == u' ') {
        return false;
    }
    for (char16_t c : leaf) {
        if (c < 0x20 || c == 0x7F || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) {
            return false;
        }
    }
    return ToUtf8(leaf, utf8) && utf8.size() <= kMaxNameBytes;
}

// With a case-insensitive name, an existing file whose name differs only in
// case is the one meant (the first such in name order).
std::string MatchCase(const std::string& root, const std::string& leaf)
{
    struct stat st {};
    if (::lstat((root + "/" + leaf).c_str(), &st) == 0) {
        return leaf;
    }
    std::string best;
    if (DIR* dir = ::opendir(root.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (SameFoldedUtf8(name, leaf) && (best.empty() || name < best)) {
                best = name;
            }
        }
        ::closedir(dir);
    }
    return best.empty() ? leaf : best;
}

// The host path of a "\SystemRoot\NAME" object name.
NTSTATUS ResolveName(POBJECT_ATTRIBUTES attributes, std::string& path, const std::source_location& site)
{
    const UNICODE_STRING* s = attributes->ObjectName;
    std::u16string units;
    if (!standin::internal::Utf16Of(s, units)) {
        return Misuse("ZwCreateFile", "malformed UNICODE_STRING for the file name", site);
    }
    if (attributes->RootDirectory != nullptr) {
        return STATUS_ACCESS_DENIED;  // relative opens would reach outside the system root
    }
    const std::u16string_view name = units;
    const bool caseInsensitive = (attributes->Attributes & OBJ_CASE_INSENSITIVE) != 0;
    constexpr std::u16string_view kPrefix = u"\\SystemRoot\\";
    const std::u16string_view prefix = name.substr(0, kPrefix.size());
    if (!(caseInsensitive ? SameFolded(prefix, kPrefix) : prefix == kPrefix)) {
        return STATUS_ACCESS_DENIED;
    }
    std::string leaf;
    if (!ValidLeaf(name.substr(kPrefix.size()), leaf)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    const std::string root = standin::SystemRoot();
    if (root.empty()) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    path = root + "/" + (caseInsensitive ? MatchCase(root, leaf) : leaf);
    return STATUS_SUCCESS;
}

NTSTATUS StatusFromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:  // a symbolic link in place of the file
    case EISDIR:
        return STATUS_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
        return kStatusDiskFull;
    default:
        return STATUS_IO_DEVICE_ERROR;
    }
}

NTSTATUS OpenForReading(OpenFile& file)
{
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
    file.fd = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) {
        return StatusFromErrno(errno);
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(file.fd);
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

// On failure, error is the errno that says why.
NTSTATUS OpenForWriting(OpenFile& file, ULONG_PTR& disposition, int& error)
{
    struct stat st {};
    if (::lstat(file.path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            return STATUS_ACCESS_DENIED;
        }
        disposition = kFileOverwritten;
    } else if (errno == ENOENT) {
        disposition = kFileCreated;
    } else {
        error = errno;
        return StatusFromErrno(error);
    }
    const size_t slash = file.path.rfind('/');
    std::string temp = file.path.substr(0, slash + 1) + "." + file.path.substr(slash + 1) + ".tmp-XXXXXX";
    file.fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (file.fd < 0) {
        error = errno;
        NTSTATUS status = StatusFromErrno(error);
        return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_OBJECT_PATH_NOT_FOUND : status;
    }
    ::fchmod(file.fd, 0644);
    file.tempPath = std::move(temp);
    return STATUS_SUCCESS;
}

// The file behind a handle, or null (reported: a stale or foreign handle).
OpenFile* LookupFile(const char* service, HANDLE handle, const std::source_location& site)
{
    auto* file = static_cast<OpenFile*>(standin::LookupHandle(handle, CloseFile));
    if (file == nullptr) {
        standin::ReportViolation(std::string(service) + ": not an open file handle" + standin::internal::At(site));
    }
    return file;
}

// Where a read or write starts: the given offset, or the current position.
bool StartOffset(const OpenFile& file, PLARGE_INTEGER byteOffset, bool writing, int64_t& offset)
{
    if (byteOffset == nullptr || byteOffset->QuadPart == kUseFilePointerPosition) {
        offset = file.position;
        return true;
    }
    if (writing && byteOffset->QuadPart == kWriteToEndOfFile) {
        struct stat st {};
        if (::fstat(file.fd, &st) != 0) {
            return false;
        }
        offset = st.st_size;
        return true;
    }
    offset = byteOffset->QuadPart;
    return offset >= 0;
}

// True when FailFileReads asks this read to fail (and counts it).
bool TakeReadFailure()
{
    std::lock_guard<std::mutex> lock(TheRoot().mutex);
    if (TheRoot().readsToFail == 0) {
        return false;
    }
    --TheRoot().readsToFail;
    return true;
}

NTSTATUS Finish(PIO_STATUS_BLOCK ioStatus, NTSTATUS status, ULONG_PTR information)
{
    ioStatus->Status = status;
    ioStatus->Information = information;
    return status;
}

}  // namespace

namespace standin {

void SetSystemRoot(const std::string& directory)
{
    std::string root = directory;
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    std::lock_guard<std::mutex> lock(TheRoot().mutex);
    TheRoot().directory = root;
    TheRoot().writes.clear();
    TheRoot().readsToFail = 0;
}

void FailFileReads(uint64_t n)
{
    std::lock_guard<std::mutex> lock(TheRoot().mutex);
    TheRoot().readsToFail = n;
}

std::vector<FileWrite> FileWrites()
{
    std::lock_guard<std::mutex> lock(TheRoot().mutex);
    return TheRoot().writes;
}

std::string SystemRoot()
{
    std::lock_guard<std::mutex> lock(TheRoot().mutex);
    return TheRoot().directory;
}

}  // namespace standin

// FILE_OPEN opens an existing file for reading only; FILE_OVERWRITE_IF
// creates or replaces one (see the top of this file). Sharing, allocation
// size, attributes and extended attributes are not modelled.
NTSTATUS ZwCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                      PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, PVOID eaBuffer, ULONG eaLength, std::source_location site)
{
    (void)allocationSize;
    (void)fileAttributes;
    (void)shareAccess;
    (void)createOptions;
    (void)eaBuffer;
    (void)eaLength;
    if (handle == nullptr || ioStatus == nullptr || attributes == nullptr || attributes->ObjectName == nullptr) {
        return Misuse("ZwCreateFile", "missing handle, status block, attributes or name", site);
    }
    *handle = nullptr;
    if (!CheckPassive("ZwCreateFile", site)) {
        return Finish(ioStatus, STATUS_INVALID_PARAMETER, 0);
    }
    standin::internal::CheckKernelHandle("ZwCreateFile", attributes, site);
    auto file = std::make_unique<OpenFile>();
    NTSTATUS status = ResolveName(attributes, file->path, site);
    if (!NT_SUCCESS(status)) {
        return Finish(ioStatus, status, 0);
    }
    ULONG_PTR disposition = kFileOpened;
    file->canRead = (access & kReadAccess) != 0;
    if (createDisposition == FILE_OPEN) {
        status = OpenForReading(*file);
    } else if (createDisposition == FILE_OVERWRITE_IF) {
        file->canWrite = (access & kWriteAccess) != 0;
        int error = 0;
        status = OpenForWriting(*file, disposition, error);
        if (!NT_SUCCESS(status)) {
            RecordWrite(file->path, error);
        }
    } else {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        return Finish(ioStatus, status, 0);
    }
    *handle = standin::InsertHandle(file.release(), CloseFile);
    return Finish(ioStatus, STATUS_SUCCESS, disposition);
}

NTSTATUS ZwReadFile(HANDLE handle, HANDLE event, PVOID apcRoutine, PVOID apcContext, PIO_STATUS_BLOCK ioStatus,
                    PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key, std::source_location site)
{
    (void)apcContext;
    (void)key;
    if (ioStatus == nullptr || (buffer == nullptr && length > 0)) {
        return Misuse("ZwReadFile", "missing status block or buffer", site);
    }
    if (!CheckPassive("ZwReadFile", site)) {
        return Finish(ioStatus, STATUS_INVALID_PARAMETER, 0);
    }
    OpenFile* file = LookupFile("ZwReadFile", handle, site);
    if (file == nullptr) {
        return Finish(ioStatus, STATUS_INVALID_HANDLE, 0);
    }
    if (event != nullptr || apcRoutine != nullptr) {
        return Finish(ioStatus, STATUS_INVALID_PARAMETER, 0);  // synchronous I/O only
    }
    std::lock_guard<std::mutex> lock(file->mutex);
    if (!file->canRead) {
        return Finish(ioStatus, STATUS_ACCESS_DENIED, 0);
    }
    int64_t offset = 0;
    if (!StartOffset(*file, byteOffset, false, offset)) {
        return Finish(ioStatus, STATUS_INVALID_PARAMETER, 0);
    }
    if (TakeReadFailure()) {
        return Finish(ioStatus, STATUS_IO_DEVICE_ERROR, 0);
    }
    // The bytes reach the caller's buffer through a copy in this process,
    // as every other service writes the driver's memory: a host that
    // write-protects that memory to see what a run changes (the fuzz
    // harnesses) then sees this write too, where the system call would fail.
    auto* out = static_cast<uint8_t*>(buffer);
    const size_t chunkBytes = std::min<size_t>(length, kReadChunk);
    const auto chunk = std::make_unique_for_overwrite<uint8_t[]>(chunkBytes);
    ULONG done = 0;
    while (done < length) {
        ssize_t n = ::pread(file->fd, chunk.get(), std::min<size_t>(length - done, chunkBytes), off_t(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Finish(ioStatus, STATUS_IO_DEVICE_ERROR, done);
        }
        if (n == 0) {
            break;
        }
        std::memcpy(out + done, chunk.get(), size_t(n));
        done += ULONG(n);
    }
    file->position = offset + done;
    if (done == 0 && length > 0) {
        return Finish(ioStatus, STATUS_END_OF_FILE, 0);
    }
    return Finish(ioStatus, STATUS_SUCCESS, done);
}

NTSTATUS ZwWriteFile(HANDLE handle, HANDLE event, PVOID apcRoutine, PVOID apcContext, PIO_STATUS_BLOCK ioStatus,
                     PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key, std::source_location site)
{
    (void)apcContext;
    (void)key;
    if (ioStatus == nullptr || (buffer == nullptr && length > 0)) {
        return Misuse("ZwWriteFile", "missing status block or buffer", site);
    }
    if (!CheckPassive("ZwWriteFile", site)) {
        return Finish(ioStatus, STATUS_INVALID_PARAMETER, 0);
    }
    OpenFile* file = LookupFile("ZwWriteFile", handle, site);
    if (file == nullptr) {
        return Finish(ioStatus, STATUS_INVALID_HANDLE, 0);
    }
    if (event != nullptr || apcRoutine != nullptr) {
        return Finish(ioStatus, STATUS_INVALID_PARAMETER, 0);
    }
    std::lock_guard<std::mutex> lock(file->mutex);
    if (!file->canWrite) {
        return Finish(ioStatus, STATUS_ACCESS_DENIED, 0);
    }
    int64_t offset = 0;
    if (!StartOffset(*file, byteOffset, true, offset) || offset > INT64_MAX - int64_t(length)) {
        return Finish(ioStatus, STATUS_INVALID_PARAMETER, 0);
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    ULONG done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(file->fd, in + done, std::min<size_t>(length - done, kMaxChunk), off_t(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (file->writeError == 0) {
                file->writeError = n < 0 ? errno : EIO;
            }
            file->position = offset + done;
            return Finish(ioStatus, n < 0 ? StatusFromErrno(errno) : STATUS_IO_DEVICE_ERROR, done);
        }
        done += ULONG(n);
    }
    file->position = offset + done;
    return Finish(ioStatus, STATUS_SUCCESS, done);
}
