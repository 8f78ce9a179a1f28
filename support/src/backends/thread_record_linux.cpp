/*
 * Keeps each thread's record in a thread_local object that is destroyed when the thread ends.
 */
#include "thread_record.h"

namespace support::detail {

ThreadRecord& this_thread_record() {
    thread_local ThreadRecord record;
    return record;
}

} // namespace support::detail
