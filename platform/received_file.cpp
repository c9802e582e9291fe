/*
 * Receives a file under a fresh name beside its target and renames it over the target only once
 * the data is flushed, synced and closed. received_open chooses how to write and records that in
 * dos_output; received_commit or received_abandon later acts on that record. Where no new file may
 * be made beside the target, the target is written in place, and anything that is not an ordinary
 * target is opened directly. File system steps go through received_host, with errno carrying the
 * reason for a failure.
 */
#include "platform/received_file.h"

#include <cerrno>

namespace {

// How many names are tried for a new file before the file system counts as refusing it.
constexpr int name_attempts = 100;

// The reasons for which a new file that cannot be made beside the target leaves the target to
// be written in place: a folder the user may not write in, a name too long for the suffix.
bool writes_in_place_for(int reason) {
    return reason == EACCES || reason == EPERM || reason == ENAMETOOLONG;
}

// Makes target~ the old target while the target itself stays: a second name, renamed over
// target~ in one step; where the file system has no hard links, the target itself is moved
// (moved set). 1 done, 0 failed (errno).
int16_t keep_old_target(dos_output& out, const received_host& host, bool& moved) {
    moved = false;
    std::string kept = out.target + "~";
    int16_t linked = received_link_failed;
    for (int attempt = 0; attempt < name_attempts; attempt++) {
        std::string link_name = received_fresh_name(kept + ".", out, host);
        linked = host.link(out.target, link_name);
        if (linked == received_linked) {
            if (host.rename(link_name, kept) == 1) {
                return 1;
            }
            // The remove may change errno, and the caller needs the reason the rename failed.
            int error = errno;
            host.remove(link_name);
            errno = error;
            return 0;
        }
        if (linked != received_link_taken) {
            break;
        }
    }
    if (linked != received_no_links) {
        if (linked == received_link_taken) {
            errno = EEXIST;
        }
        return 0;
    }
    // From here until received_commit renames the new file, nothing stands under the target's
    // name; moved tells it to undo this if that rename fails.
    if (host.rename(out.target, kept) != 1) {
        return 0;
    }
    moved = true;
    return 1;
}

}  // namespace

std::string received_fresh_name(const std::string& base, dos_output& out,
                                const received_host& host) {
    // Zero means not yet seeded. The state stays in out, so each retry continues the sequence and
    // tries another name.
    if (out.names == 0) {
        out.names = host.seed() ^ 0x9E3779B97F4A7C15u;
    }
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = base;
    for (int i = 0; i < 6; i++) {
        out.names ^= out.names << 13;
        out.names ^= out.names >> 7;
        out.names ^= out.names << 17;
        name += letters[out.names % 62];
    }
    return name;
}

int16_t received_open(const char* name, dos_output& out, const received_host& host) {
    out = dos_output{};
    out.target = name;
    received_found found;
    if (host.look(name, found) == 0) {
        return 0;
    }
    if (found.kind == received_other) {
        out.way = output_direct;
        return host.open_stream(name, out) == 1 ? 1 : 0;
    }
    // The part file, the kept old copy and the final rename then all go by this path instead of
    // the name given.
    if (!found.target.empty()) {
        out.target = found.target;
    }
    out.keep_old = found.kind == received_plain && found.size > 0;
    // A folder called target~ would block keeping the old file, so this is refused before any data
    // is received.
    if (out.keep_old && host.is_directory(out.target + "~") == 1) {
        errno = EISDIR;
        return -1;
    }
    int16_t made = received_refused;
    for (int attempt = 0; attempt < name_attempts; attempt++) {
        std::string path = received_fresh_name(out.target + ".part.", out, host);
        made = host.create(path, found, out);
        if (made == received_created) {
            out.writing = path;
            break;
        }
        if (made != received_taken) {
            break;
        }
    }
    if (made == received_taken) {
        errno = EEXIST;
        return 0;
    }
    if (made == received_not_opened) {
        return 0;
    }
    if (made == received_refused) {
        // Read before open_stream can change errno; it also goes into out.error although the open
        // succeeds.
        int reason = errno;
        if (!writes_in_place_for(reason)) {
            return 0;
        }
        bool had_old = out.keep_old;
        out.keep_old = false;
        if (host.open_stream(name, out) != 1) {
            return 0;
        }
        out.way = output_in_place;
        out.target = name;
        out.old_lost = had_old;
        out.error = reason;
        return 1;
    }
    out.way = output_beside;
    return 1;
}

// Returns 1 when done, 0 when the data could not be written out, -1 when the old file could not be
// kept, -2 when the last rename failed. After a failure out.writing still names the part file, so
// received_abandon can find it.
int16_t received_commit(dos_output& out, const received_host& host) {
    std::FILE* stream = out.stream;
    out.stream = nullptr;
    bool ok = std::fflush(stream) == 0;
    int error = errno;
    if (ok && host.sync_file(stream) == 0) {
        ok = false;
        error = errno;
    }
    // The stream is closed even after a failed flush or sync, but the first error is the one
    // reported.
    if (std::fclose(stream) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        errno = error;
        return 0;
    }
    if (out.way != output_beside) {
        return 1;
    }
    bool moved = false;
    if (out.keep_old && keep_old_target(out, host, moved) == 0) {
        return -1;
    }
    if (host.rename(out.writing, out.target) != 1) {
        error = errno;
        if (moved) {
            host.rename(out.target + "~", out.target);
        }
        errno = error;
        return -2;
    }
    out.writing.clear();
    if (host.sync_folder != nullptr) {
        host.sync_folder(out.target);
    }
    return 1;
}

int16_t received_abandon(dos_output& out, const received_host& host) {
    if (out.stream != nullptr) {
        std::fclose(out.stream);
        out.stream = nullptr;
    }
    if (out.way == output_direct) {
        return 0;
    }
    std::string path = out.way == output_in_place ? out.target : out.writing;
    if (path.empty()) {
        return 0;
    }
    int64_t size = host.size_of(path);
    if (size <= 0) {
        if (out.way == output_beside) {
            host.remove(path);  // nothing received: nothing left behind
            out.writing.clear();
        }
        return 0;
    }
    out.kept = path;
    if (out.way == output_beside) {
        // For target a.bin, a.bin.part.Xy12ab becomes a.bin.part; if that rename fails, the bytes
        // stay under the first name and out.kept says so.
        std::string part = out.target + ".part";
        if (host.rename(path, part) == 1) {
            out.kept = part;
            out.writing.clear();
        }
    }
    out.kept_bytes = size;
    return 1;
}
