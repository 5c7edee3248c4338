#pragma once

// The minidump writer's inner pieces, shared with its tests. A dump is the
// header, the stream directory and the streams; the directory is made from
// the list of stream writers, one entry per writer in the list's order, so
// that a stream added to the list is always one the directory names.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/winapi.h"

namespace tolvek::winapi::minidump_detail {

// MINIDUMP_LOCATION_DESCRIPTOR: where a stream, or a part it points at, lies.
struct Location {
    std::uint32_t size = 0;
    std::uint32_t rva = 0;
};

// The file being written.
class DumpFile;
// Appends at the next 8-byte boundary; after a failed write, nothing more.
Location append_to_dump(DumpFile& out, std::string_view data);

// What the streams are written from, read from the process once before the
// first of them: its threads (their stacks and contexts already in the
// file), its mappings and its times.
struct Snapshot;

struct StreamWriter {
    std::uint32_t type = 0;
    // Appends the stream, after whatever it points at, and says where it is.
    std::function<Location(DumpFile& out, const Snapshot& snapshot)> write;
};

// The streams of a dump of the type, in the order they are written.
std::vector<StreamWriter> stream_writers(std::uint32_t dump_type);

// A dump of the own process with these streams. The calling thread's
// registers are taken in this call.
Result<void, DumpError> write_dump(int file_descriptor, std::uint32_t dump_type,
                                   const std::vector<StreamWriter>& streams);

}  // namespace tolvek::winapi::minidump_detail
