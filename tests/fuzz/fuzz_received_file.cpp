// Fuzz target: the decisions on a receiving tool's file (platform/received_file.h), over the file
// system in memory of tests/fakes/fake_files.h: open, the bytes that arrive, then the commit of
// a good run (and the abandon after a commit that failed) or the abandon of a failed run.
//
// Input: what is at the name "f" (byte 0 % 8: nothing, an empty file, a file with bytes, a
// device, a directory, a link to a file with bytes, a link to nothing, a name that cannot be
// looked at), flags (byte 1: bit 0 f~ is a directory, 1 the device does not open, 2 an open in
// place fails, 3 a new file gets no stream, 4 an older f~ is there, 5 an older f.part is there,
// 6 the run is good), names taken (byte 2), the creation's refusal and the second name's
// outcome (byte 3: low nibble none, EACCES, EPERM, ENAMETOOLONG, ENOSPC; high nibble % 4:
// linked, no hard links, failed, linked but the file not written to the disk), renames that fail
// (byte 4: bit 0 to f~, 1 to the target, 2 to f.part), then the bytes that arrive.
//
// Invariants: an open that fails leaves every file as it was; a file opened beside is a new,
// empty NAME.part.XXXXXX; in place means no new file could be made, and says whether an old
// file with bytes is lost; a commit closes the stream; a good commit puts the bytes under the
// name and the old bytes, if any, in NAME~, leaving no new file behind; a failed commit of a new
// file beside leaves the old file as it was; an
// abandon keeps exactly the bytes that arrived where it says, removes an empty new file, and
// leaves the old file as it was; no name is touched but the target's own.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/received_file.h"
#include "tests/fakes/fake_files.h"
#include "tests/fuzz/fuzz_line.h"

namespace {

bool starts_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// The bytes of the file at path, through a link; "<none>" where there is none.
std::string bytes_at(const std::string& path) {
    auto link = fake_fs.links.find(path);
    auto file = fake_fs.files.find(link == fake_fs.links.end() ? path : link->second);
    return file == fake_fs.files.end() ? "<none>" : file->second;
}

// A name of the target's own: itself, target~, target.part and their names with a suffix.
bool own_name(const std::string& path, const std::string& target) {
    return path == target || starts_with(path, target + "~") || starts_with(path, target + ".part");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    uint8_t header[5] = {};
    std::size_t at = 0;
    for (; at < sizeof header && at < size; at++) {
        header[at] = data[at];
    }
    std::string arrived(reinterpret_cast<const char*>(data) + at, size - at);
    uint8_t flags = header[1];
    bool good = (flags & 0x40) != 0;

    fake_files_reset();
    const std::string old_bytes = "old";
    switch (header[0] % 8) {
        case 1:
            fake_fs.files["f"] = "";
            break;
        case 2:
            fake_fs.files["f"] = old_bytes;
            break;
        case 3:
            fake_fs.devices.insert("f");
            break;
        case 4:
            fake_fs.directories.insert("f");
            break;
        case 5:
            fake_fs.links["f"] = "g";
            fake_fs.files["g"] = old_bytes;
            break;
        case 6:
            fake_fs.links["f"] = "g";
            break;
        case 7:
            fake_fs.look_error = EACCES;
            break;
        default:
            break;
    }
    bool plain = header[0] % 8 == 1 || header[0] % 8 == 2 || header[0] % 8 == 5;
    std::string target = header[0] % 8 == 5 ? "g" : "f";
    std::string old = plain ? fake_fs.files[target] : "";
    if ((flags & 1) != 0) {
        fake_fs.directories.insert(target + "~");
    }
    fake_fs.device_opens = (flags & 2) == 0;
    fake_fs.in_place_opens = (flags & 4) == 0;
    fake_fs.create_no_stream = (flags & 8) != 0;
    if ((flags & 0x10) != 0 && (flags & 1) == 0) {
        fake_fs.files[target + "~"] = "older";
    }
    if ((flags & 0x20) != 0) {
        fake_fs.files[target + ".part"] = "x";
    }
    fake_fs.taken_names = header[2];
    const int refusals[] = {0, EACCES, EPERM, ENAMETOOLONG, ENOSPC};
    fake_fs.create_error = refusals[(header[3] & 0x0F) % 5];
    const int16_t links[] = {received_linked, received_no_links, received_link_failed};
    fake_fs.link_result = links[(header[3] >> 4) % 4 % 3];
    fake_fs.sync_error = (header[3] >> 4) % 4 == 3 ? EIO : 0;
    const char* failing[] = {"~", "", ".part"};
    for (int i = 0; i < 3; i++) {
        if ((header[4] >> i & 1) != 0) {
            fake_fs.rename_fails.insert(target + failing[i]);
        }
    }
    const std::map<std::string, std::string> before = fake_fs.files;
    const std::string listing_before = fake_files_listing();

    dos_output out;
    int16_t opened = received_open("f", out, fake_files_host);
    check(opened == 1 || opened == 0 || opened == -1, "the open answers 1, 0 or -1");
    if (opened != 1) {
        check(fake_files_listing() == listing_before, "an open that fails changes no file");
        check(out.stream == nullptr, "an open that fails gives no stream");
        return 0;
    }
    check(out.stream != nullptr, "an open file has a stream");
    check(out.target == (out.way == output_in_place ? "f" : target.c_str()),
          "the target is the name, or the file a link leads to");
    if (out.way == output_beside) {
        check(plain || header[0] % 8 == 0, "only a plain file or none is written beside");
        check(
            starts_with(out.writing, target + ".part.") && out.writing.size() == target.size() + 12,
            "the new file is NAME.part and six letters or digits");
        check(before.count(out.writing) == 0 && fake_fs.files.at(out.writing).empty(),
              "the new file is new and empty");
        check(out.keep_old == !old.empty(), "an old file with bytes is kept");
    } else if (out.way == output_in_place) {
        check(header[0] % 8 != 3 && header[0] % 8 != 4 && header[0] % 8 != 6,
              "only a plain file or none is written in place");
        check(out.old_lost == !old.empty(), "in place says whether old bytes are lost");
        check(out.error == EACCES || out.error == EPERM || out.error == ENAMETOOLONG,
              "in place only where no new file could be made beside");
    } else {
        check(out.way == output_direct && !plain && header[0] % 8 != 0,
              "only what is no plain file is written directly");
    }
    fake_files_receive(out, arrived);
    int16_t committed = 0;
    if (good) {
        committed = received_commit(out, fake_files_host);
        check(committed == 1 || committed == 0 || committed == -1 || committed == -2,
              "the commit answers 1, 0, -1 or -2");
        check(out.stream == nullptr, "the commit closes the stream");
        check(committed >= 0 || out.way == output_beside, "only a new file beside fails a rename");
    }
    if (committed == 1) {
        if (out.way != output_direct) {
            check(bytes_at("f") == arrived, "a good run's bytes are under the name");
        }
        if (out.way == output_beside && !old.empty()) {
            check(bytes_at(target + "~") == old, "the old bytes are in NAME~");
        }
        check(out.writing.empty(), "no new file is left to abandon");
    } else {
        if (good && out.way == output_beside) {
            check(bytes_at(target) == (plain ? old : "<none>"),
                  "a failed commit leaves the old file as it was");
        }
        int16_t kept = received_abandon(out, fake_files_host);
        bool bytes = out.way != output_direct && !arrived.empty();
        check(kept == (bytes ? 1 : 0), "an abandon keeps bytes exactly when some arrived");
        if (kept == 1) {
            check(out.kept_bytes == static_cast<int64_t>(arrived.size()) &&
                      bytes_at(out.kept) == arrived,
                  "the bytes that arrived are where the abandon says");
            check(out.way == output_in_place
                      ? out.kept == "f"
                      : out.kept == target + ".part" || out.kept == out.writing,
                  "kept in NAME.part, or where they were written");
        }
        if (out.way == output_beside) {
            check(kept == 1 || bytes_at(out.writing) == "<none>", "an empty new file is removed");
            check(bytes_at(target) == (plain ? old : "<none>"),
                  "an abandon leaves the old file as it was");
        }
    }
    for (const auto& [path, bytes] : fake_fs.files) {
        check(before.count(path) != 0 || own_name(path, target) || path == "g",
              "no name is touched but the target's own");
    }
    return 0;
}
