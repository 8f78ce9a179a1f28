#include "thread_record.h"

#include <windows.h>

namespace support::detail {
namespace {

// Not a thread_local object: with mingw-w64's runtime, a thread that ends with two thread_local
// objects that have destructors crashes in its cleanup. A fiber-local slot runs its callback
// when the thread ends, on memory of our own.
void WINAPI release(void* record) { delete static_cast<ThreadRecord*>(record); }

DWORD slot() {
    static const DWORD index = FlsAlloc(release);
    return index;
}

} // namespace

ThreadRecord& this_thread_record() {
    const DWORD index = slot();
    if (index == FLS_OUT_OF_INDEXES) {
        // No slot to be had: the record lives as long as the process.
        thread_local ThreadRecord* kept = nullptr;
        if (kept == nullptr)
            kept = new ThreadRecord;
        return *kept;
    }
    auto* record = static_cast<ThreadRecord*>(FlsGetValue(index));
    if (record == nullptr) {
        record = new ThreadRecord;
        FlsSetValue(index, record);
    }
    return *record;
}

} // namespace support::detail
