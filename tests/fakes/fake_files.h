#pragma once
// A file system in memory behind the host's part of a receiving tool's file
// (platform/received_file.h), for the unit table and the fuzz target of its decisions.
//
// One global state, `fake_fs`, that fake_files_reset() empties. Plain files hold text; a name may
// also be a device, a directory or a symbolic link to another name. A test scripts the failures
// it wants: a look that fails, creations that find their name taken or are refused, a file
// system without hard links, a rename to a given name that fails, a file not written to the
// disk. Streams are not written (each is /dev/null): a test puts the bytes that arrived into the
// file itself (fake_files_receive), and a commit or an abandon closes the stream.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/received_file.h"

struct fake_files_state {
    std::map<std::string, std::string> files;  // plain files and their bytes
    std::set<std::string> devices;
    std::set<std::string> directories;
    std::map<std::string, std::string> links;  // a symbolic link and the name it leads to
    int look_error = 0;                        // the look fails with this errno
    bool device_opens = true;                  // a device opens as a stream
    int taken_names = 0;                       // so many creations find their name taken first
    int create_error = 0;                      // then a creation is refused with this errno
    bool create_no_stream = false;             // then a creation makes the file but no stream
    int16_t link_result = received_linked;     // what making a second name comes to
    std::set<std::string> rename_fails;        // the next rename to each of these names fails (EIO)
    bool in_place_opens = true;                // an open of an existing plain file succeeds
    int sync_error = 0;                        // writing the file to the disk fails with this errno
    int syncs = 0;                             // folders synced
};

extern fake_files_state fake_fs;
extern const received_host fake_files_host;

void fake_files_reset();
// The bytes that arrived, written to whatever the output writes (its new file or its target).
void fake_files_receive(const dos_output& out, const std::string& bytes);
// path with the six letters or digits of a new name (NAME.part.abc123, NAME~.abc123) as XXXXXX.
std::string fake_files_shown(const std::string& path);
// Every name and what it holds, sorted, one "name=bytes" (or name=<device>, name/ , name->target)
// a blank apart, with the six letters or digits of each new name written as XXXXXX.
std::string fake_files_listing();
