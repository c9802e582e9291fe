#pragma once
// A receiving tool's file: the decisions that every host layer makes alike, calling no system
// routine. The host layer passes in what it found and the operations of its file system
// (received_host); these routines decide which to use, in which order, and what the outcome is.
//
// A plain file (or none yet) is written as a new file beside it, NAME.part.XXXXXX, that takes
// its name only after a good run; an old file that is not empty is kept as NAME~. Where no new
// file can be made beside it (a folder the user may not write in, a name too long for the
// suffix), NAME is written in place and no copy of the old file is kept. A device, a fifo or a
// link to nothing yet is written directly. After a failed run, the bytes that arrived go to
// NAME.part; an empty new file is removed.

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/dos.h"

// What the host found at the name before anything is written.
enum : int16_t {
    received_none = 0,   // no file of that name yet
    received_plain = 1,  // a plain file on a disk
    received_other = 2,  // a device, a fifo, a directory (whose open fails), a link to nothing yet
};

struct received_found {
    int16_t kind = received_none;
    int64_t size = 0;    // a plain file's
    std::string target;  // a plain file reached through a link: the link's target; else empty
    // What the host needs to give the new file the old one's mode and owner; not read here.
    uint32_t mode = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
};

// What a new file's creation came to.
enum : int16_t {
    received_created = 1,     // made and open as out.stream
    received_taken = 0,       // a file of that name exists: another name is tried
    received_refused = -1,    // not made (errno)
    received_not_opened = -2  // made, but no stream could be opened on it; removed again (errno)
};

// What making a second name for a file came to.
enum : int16_t {
    received_linked = 1,       // the second name is made
    received_link_taken = 0,   // a file of that name exists: another name is tried
    received_no_links = -1,    // the file system has no hard links: the file is moved instead
    received_link_failed = -2  // errno
};

// The host's part: each operation sets errno where it fails.
struct received_host {
    // Looks at name: 1 found says what is there, 0 the name cannot be written (errno).
    int16_t (*look)(const char* name, received_found& found);
    // Opens path as out.stream for writing from its start (created if missing): 1, 0 (errno).
    int16_t (*open_stream)(const char* path, dos_output& out);
    // Creates path, which must not exist yet, for writing as out.stream, with the mode and owner
    // of what found describes where it is a plain file.
    int16_t (*create)(const std::string& path, const received_found& found, dos_output& out);
    int16_t (*is_directory)(const std::string& path);  // 1 a directory is there
    int16_t (*link)(const std::string& from, const std::string& to);
    int16_t (*rename)(const std::string& from, const std::string& to);  // 1 done, 0 (errno)
    void (*remove)(const std::string& path);
    int64_t (*size_of)(const std::string& path);  // -1 unknown
    // Writes what the flushed stream holds to the disk: 1 done (or nothing to do: a device, a
    // pipe), 0 (errno).
    int16_t (*sync_file)(std::FILE* stream);
    // The renames in path's folder are on the disk; null where the renames are already.
    void (*sync_folder)(const std::string& path);
    uint64_t (*seed)();  // a value that differs from run to run, for the names of new files
};

// As dos_output_open, with the stream made by the host: 1, 0, -1.
int16_t received_open(const char* name, dos_output& out, const received_host& host);
// As dos_output_commit: the stream flushed, written to the disk and closed, then the names: 1,
// 0, -1, -2.
int16_t received_commit(dos_output& out, const received_host& host);
// As dos_output_abandon: the stream, if still open, closed, then the bytes kept: 1 kept, 0 none.
int16_t received_abandon(dos_output& out, const received_host& host);

// A name that no file has had: base and six letters or digits, from the output's own sequence.
std::string received_fresh_name(const std::string& base, dos_output& out,
                                const received_host& host);
