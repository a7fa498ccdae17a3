// The one handle table. Handles are multiples of 4 from a counter that is
// never reused within a run, so a stale handle is never taken for a new one.
#include <unordered_map>

#include "platform/handle_table.h"
#include "platform/kernel_internal.h"

namespace standin {
namespace {

struct Entry {
    void* object;
    CloseRoutine close;
};

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Entry> entries;
    uintptr_t next = 4;
};

HandleTable& TheTable()
{
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

HANDLE InsertHandle(void* object, CloseRoutine close)
{
    HandleTable& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    uintptr_t value = table.next;
    table.next += 4;
    table.entries[value] = Entry{object, close};
    return reinterpret_cast<HANDLE>(value);
}

void* LookupHandle(HANDLE handle, CloseRoutine close)
{
    HandleTable& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.entries.end() || it->second.close != close) return nullptr;
    return it->second.object;
}

bool CloseHandle(HANDLE handle)
{
    HandleTable& table = TheTable();
    Entry entry;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.entries.find(reinterpret_cast<uintptr_t>(handle));
        if (it == table.entries.end()) return false;
        entry = it->second;
        table.entries.erase(it);
    }
    // Outside the table lock: a close routine may take other locks.
    if (entry.close != nullptr) entry.close(entry.object);
    return true;
}

size_t LiveHandles()
{
    HandleTable& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.entries.size();
}

namespace internal {

ApplicationContext::ApplicationContext(const char* request) : saved_(CurrentThread().applicationRequest)
{
    CurrentThread().applicationRequest = request;
}

ApplicationContext::~ApplicationContext()
{
    CurrentThread().applicationRequest = saved_;
}

void CheckKernelHandle(const char* service, const OBJECT_ATTRIBUTES* attributes, const std::source_location& site)
{
    const char* request = CurrentThread().applicationRequest;
    if (request == nullptr || (attributes != nullptr && (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0)) return;
    ReportViolation(std::string(service) + " without OBJ_KERNEL_HANDLE in an application's process (" + request +
                    " runs in the caller's thread): the handle lands in the application's handle table, where "
                    "the application can close it or put another object behind it" +
                    At(site));
}

void ResetHandles()
{
    HandleTable& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Objects behind handles left open were reported by the previous run;
    // their close routines are not run (the objects may be gone).
    table.entries.clear();
}

}  // namespace internal
}  // namespace standin
