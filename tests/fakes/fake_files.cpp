/*
 * Keeps files, devices, directories and links as entries of the global `fake_fs` and offers them
 * through fake_files_host, a table of functions that the receiving code calls in place of a real
 * file system. Each function first checks for a scripted failure or a conflicting name, sets errno
 * and returns the matching result, or else updates the maps. Streams lead to /dev/null, so
 * contents change only through the maps: a test adds arrived bytes with fake_files_receive and
 * compares the outcome with fake_files_listing.
 */
#include "tests/fakes/fake_files.h"

#include <cerrno>
#include <cstdio>
#include <vector>

fake_files_state fake_fs;

namespace {

// A stream that nothing is written to: the decisions only hand it on, and close it.
std::FILE* token_stream() {
    return std::fopen("/dev/null", "wb");
}

// Follows a single link: a link to another link yields that second name, not its target.
std::string resolved(const std::string& name) {
    auto link = fake_fs.links.find(name);
    return link == fake_fs.links.end() ? name : link->second;
}

// Asks about the name itself without following it, so a dangling link still occupies its name.
bool exists(const std::string& path) {
    return fake_fs.files.count(path) != 0 || fake_fs.devices.count(path) != 0 ||
           fake_fs.directories.count(path) != 0 || fake_fs.links.count(path) != 0;
}

int16_t look(const char* name, received_found& found) {
    if (fake_fs.look_error != 0) {
        errno = fake_fs.look_error;
        return 0;
    }
    std::string path = resolved(name);
    if (fake_fs.files.count(path) != 0) {
        found.kind = received_plain;
        found.size = static_cast<int64_t>(fake_fs.files[path].size());
        // The target is filled in only when a link led to the file.
        if (path != name) {
            found.target = path;
        }
        return 1;
    }
    // A link to nothing is reported as received_other, not received_none, because the name is in
    // use although no file is behind it.
    bool dangling = fake_fs.links.count(name) != 0;
    bool other = fake_fs.devices.count(path) != 0 || fake_fs.directories.count(path) != 0;
    found.kind = other || dangling ? received_other : received_none;
    return 1;
}

int16_t open_stream(const char* name, dos_output& out) {
    std::string path = resolved(name);
    if (fake_fs.directories.count(path) != 0) {
        errno = EISDIR;
        return 0;
    }
    if (fake_fs.devices.count(path) != 0) {
        if (!fake_fs.device_opens) {
            errno = EBUSY;
            return 0;
        }
    } else if (!fake_fs.in_place_opens) {
        errno = EACCES;
        return 0;
    } else {
        // Reached only after the refusals above, so a failed open keeps the old contents. A
        // missing file is made here, empty.
        fake_fs.files[path].clear();  // opened from its start
    }
    out.stream = token_stream();
    return 1;
}

int16_t create(const std::string& path, const received_found&, dos_output& out) {
    // With taken_names at 2, two calls answer received_taken and the third goes on to the later
    // checks. A name that really exists uses up one of the count as well.
    if (exists(path) || fake_fs.taken_names > 0) {
        fake_fs.taken_names -= fake_fs.taken_names > 0 ? 1 : 0;
        errno = EEXIST;
        return received_taken;
    }
    if (fake_fs.create_error != 0) {
        errno = fake_fs.create_error;
        return received_refused;
    }
    if (fake_fs.create_no_stream) {
        errno = ENOMEM;
        return received_not_opened;  // made and removed again
    }
    fake_fs.files[path] = "";
    out.stream = token_stream();
    return received_created;
}

int16_t is_directory(const std::string& path) {
    return fake_fs.directories.count(path) != 0 ? 1 : 0;
}

int16_t make_link(const std::string& from, const std::string& to) {
    if (exists(to)) {
        errno = EEXIST;
        return received_link_taken;
    }
    if (fake_fs.link_result != received_linked) {
        errno = fake_fs.link_result == received_no_links ? EPERM : EIO;
        return fake_fs.link_result;
    }
    // The text is copied, not shared: unlike real hard links, bytes added under one name later do
    // not appear under the other.
    fake_fs.files[to] = fake_fs.files[from];
    return received_linked;
}

int16_t rename_file(const std::string& from, const std::string& to) {
    // erase both tests and clears the scripted failure, so a second rename to the same name can
    // succeed. A failed rename leaves both names as they were.
    if (fake_fs.rename_fails.erase(to) != 0 || fake_fs.files.count(from) == 0) {
        errno = EIO;
        return 0;
    }
    fake_fs.files[to] = fake_fs.files[from];
    fake_fs.files.erase(from);
    return 1;
}

void remove_file(const std::string& path) {
    fake_fs.files.erase(path);
}

int64_t size_of(const std::string& path) {
    auto file = fake_fs.files.find(resolved(path));
    return file == fake_fs.files.end() ? -1 : static_cast<int64_t>(file->second.size());
}

int16_t sync_file(std::FILE*) {
    if (fake_fs.sync_error != 0) {
        errno = fake_fs.sync_error;
        return 0;
    }
    return 1;
}

void sync_folder(const std::string&) {
    fake_fs.syncs++;
}

uint64_t seed() {
    // Constant, so whatever is derived from it repeats from run to run.
    return 1;
}

}  // namespace

std::string fake_files_shown(const std::string& path) {
    for (const char* marker : {".part.", "~."}) {
        std::size_t at = path.rfind(marker);
        std::size_t suffix = at == std::string::npos ? 0 : at + std::string(marker).size();
        // Exactly six characters must follow the marker: "out.part.abc123" has its suffix at 9 and
        // length 15 and becomes "out.part.XXXXXX", while "out.part.abc" stays as it is.
        if (at != std::string::npos && path.size() == suffix + 6) {
            return path.substr(0, suffix) + "XXXXXX";
        }
    }
    return path;
}

// Filled by position, so the order here must match the members of received_host.
const received_host fake_files_host = {look,      open_stream, create,      is_directory,
                                       make_link, rename_file, remove_file, size_of,
                                       sync_file, sync_folder, seed};

void fake_files_reset() {
    fake_fs = fake_files_state{};
}

void fake_files_receive(const dos_output& out, const std::string& bytes) {
    std::string path = out.way == output_beside ? out.writing : resolved(out.target);
    // Bytes for a device, or for a file since removed, are dropped; indexing without this check
    // would create a plain file of that name.
    if (fake_fs.files.count(path) != 0) {
        fake_fs.files[path] += bytes;
    }
}

std::string fake_files_listing() {
    // The map sorts by shown name, across all four kinds. A file "a" holding "xy" and a link "b"
    // to it give "a=xy b->a"; new names that differ only in their six characters share one entry.
    std::map<std::string, std::string> all;
    for (const auto& [path, bytes] : fake_fs.files) {
        all[fake_files_shown(path)] = "=" + bytes;
    }
    for (const std::string& path : fake_fs.devices) {
        all[path] = "=<device>";
    }
    for (const std::string& path : fake_fs.directories) {
        all[path] = "/";
    }
    for (const auto& [path, target] : fake_fs.links) {
        all[path] = "->" + target;
    }
    std::string listing;
    for (const auto& [path, what] : all) {
        listing += (listing.empty() ? "" : " ") + path + what;
    }
    return listing;
}
