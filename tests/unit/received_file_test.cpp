// A receiving tool's file: every outcome of the decisions that both host layers carry out, over a
// file system in memory (tests/fakes/fake_files.h). The file is named "f" throughout.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/received_file.h"
#include "tests/fakes/fake_files.h"

namespace {

// Runs received_open, received_commit and received_abandon through tables of cases and compares
// the results, the fields of dos_output and a listing of the file system in memory. The first test
// looks at the state straight after the open; the second goes on through the bytes that arrive,
// the commit and the abandon. All cases share the global fake_fs, so each one resets it before its
// setup runs. A listing names everything that exists, so it also catches a file left behind or
// lost.
struct open_case {
    const char* name;
    std::function<void()> setup;
    // 1 for an open file, 0 for a failure, -1 when f has bytes to keep but f~ cannot take them.
    int16_t result;
    int16_t way;  // when opened
    // Compared after failures too, unlike way and old_lost, which count only when the result is 1.
    bool keep_old;
    // True when opening in place has emptied a file that had bytes; an empty old file loses
    // nothing.
    bool old_lost;
    int error;  // errno after a failure, or out.error in place
    const char* listing;
};

TEST(received_file, open_chooses_how_the_file_is_written) {
    // Static, so that the setups below can call it from lambdas that capture nothing.
    static const auto old = [] { fake_fs.files["f"] = "old"; };
    const std::vector<open_case> cases = {
        {"no file yet", [] {}, 1, output_beside, false, false, 0, "f.part.XXXXXX="},
        {"an empty file", [] { fake_fs.files["f"] = ""; }, 1, output_beside, false, false, 0,
         "f= f.part.XXXXXX="},
        {"a file with bytes", old, 1, output_beside, true, false, 0, "f=old f.part.XXXXXX="},
        {"a device", [] { fake_fs.devices.insert("f"); }, 1, output_direct, false, false, 0,
         "f=<device>"},
        {"a device that does not open",
         [] {
             fake_fs.devices.insert("f");
             fake_fs.device_opens = false;
         },
         0, 0, false, false, EBUSY, "f=<device>"},
        {"a directory", [] { fake_fs.directories.insert("f"); }, 0, 0, false, false, EISDIR, "f/"},
        {"a link to nothing yet", [] { fake_fs.links["f"] = "g"; }, 1, output_direct, false, false,
         0, "f->g g="},
        {"a link to a file",
         [] {
             // The link is followed: the new file goes beside g, under g's name, and f stays a
             // link.
             fake_fs.links["f"] = "g";
             fake_fs.files["g"] = "old";
         },
         1, output_beside, true, false, 0, "f->g g=old g.part.XXXXXX="},
        {"a name that may not be written", [] { fake_fs.look_error = EACCES; }, 0, 0, false, false,
         EACCES, ""},
        {"f~ a directory in the way",
         [] {
             // Refused before a new file is made: the listing shows no f.part, and f keeps its
             // bytes.
             fake_fs.files["f"] = "old";
             fake_fs.directories.insert("f~");
         },
         -1, 0, true, false, EISDIR, "f=old f~/"},
        {"f~ a directory, but nothing to keep",
         [] {
             // An empty f gives keep_old false, so the directory at f~ does not matter and the
             // open succeeds.
             fake_fs.files["f"] = "";
             fake_fs.directories.insert("f~");
         },
         1, output_beside, false, false, 0, "f= f.part.XXXXXX= f~/"},
        {"names taken twice", [] { fake_fs.taken_names = 2; }, 1, output_beside, false, false, 0,
         "f.part.XXXXXX="},
        {"every name taken", [] { fake_fs.taken_names = 1000; }, 0, 0, false, false, EEXIST, ""},
        {"no new file in a folder not ours: in place",
         [] {
             // Without a new file f itself is opened and emptied, so "old" is gone at once:
             // old_lost is true, and keep_old false because nothing is left to keep.
             fake_fs.files["f"] = "old";
             fake_fs.create_error = EACCES;
         },
         1, output_in_place, false, true, EACCES, "f="},
        {"no new file with a name too long: in place", [] { fake_fs.create_error = ENAMETOOLONG; },
         1, output_in_place, false, false, ENAMETOOLONG, "f="},
        {"no new file, not permitted, an empty old one",
         [] {
             fake_fs.files["f"] = "";
             fake_fs.create_error = EPERM;
         },
         1, output_in_place, false, false, EPERM, "f="},
        {"no new file on a full disk",
         [] {
             // A full disk does not lead to writing in place, unlike EACCES, EPERM and
             // ENAMETOOLONG; f must keep its bytes.
             old();
             fake_fs.create_error = ENOSPC;
         },
         0, 0, true, false, ENOSPC, "f=old"},
        {"no new file, and in place does not open",
         [] {
             old();
             fake_fs.create_error = EACCES;
             fake_fs.in_place_opens = false;
         },
         0, 0, false, false, EACCES, "f=old"},
        {"a new file but no stream",
         [] {
             // No f.part may remain in the listing when the open fails at this stage.
             old();
             fake_fs.create_no_stream = true;
         },
         0, 0, true, false, ENOMEM, "f=old"},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_files_reset();
        c.setup();
        dos_output out;
        // Cleared so that an error left by an earlier case cannot pass for this one's.
        errno = 0;
        int16_t result = received_open("f", out, fake_files_host);
        // Saved at once, since the checks below may themselves change errno.
        int error = errno;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(fake_files_listing(), c.listing);
        EXPECT_EQ(out.keep_old, c.keep_old);
        if (result != 1) {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(out.stream, nullptr);
            EXPECT_TRUE(out.writing.empty());
            continue;
        }
        EXPECT_NE(out.stream, nullptr);
        EXPECT_EQ(out.way, c.way);
        EXPECT_EQ(out.old_lost, c.old_lost);
        EXPECT_EQ(out.error, c.error);
        // Only a file written beside the target has a name of its own to report; the name follows
        // out.target, which is g when f links to g.
        EXPECT_EQ(fake_files_shown(out.writing),
                  c.way == output_beside ? out.target + ".part.XXXXXX" : "");
        received_abandon(out, fake_files_host);
        EXPECT_EQ(out.stream, nullptr);
    }
}

// One run after a good open: the bytes that arrived, then the commit of a good run (and the
// abandon after a commit that failed), or the abandon of a failed run.
struct run_case {
    const char* name;
    std::function<void()> setup;  // before the open
    // Set after the open, so that the fault meets the commit or the abandon and the open still
    // succeeds.
    std::function<void()> fault;  // after the open
    const char* bytes;
    bool good;
    // 1 is success, 0 a failed write to the disk, -1 an old file that could not be kept as f~, -2
    // a new file that could not take the name f.
    int16_t committed;  // good runs only
    // 1 when bytes were kept, 0 when there were none to keep; not looked at after a commit that
    // returned 1.
    int16_t abandoned;  // failed runs and failed commits
    const char* kept;   // and where the bytes are
    const char* listing;
};

TEST(received_file, each_end_commits_or_keeps_what_arrived) {
    auto none = [] {};
    static const auto old = [] { fake_fs.files["f"] = "old"; };
    auto in_place = [] {
        fake_fs.files["f"] = "old";
        fake_fs.create_error = EACCES;
    };
    auto device = [] { fake_fs.devices.insert("f"); };
    // The inner lambda copies the pointer, because it runs after this call has returned and its
    // parameter is gone.
    auto fails = [](const char* name) { return [=] { fake_fs.rename_fails.insert(name); }; };
    auto no_links = [] { fake_fs.link_result = received_no_links; };
    const std::vector<run_case> cases = {
        {"a new file", none, none, "new", true, 1, 0, "", "f=new"},
        {"an old file kept as f~", old, none, "new", true, 1, 0, "", "f=new f~=old"},
        {"an older f~ replaced",
         [] {
             // One older copy is kept, not a chain: "old" takes the place of "older" in f~.
             fake_fs.files["f"] = "old";
             fake_fs.files["f~"] = "older";
         },
         none, "new", true, 1, 0, "", "f=new f~=old"},
        {"nothing arrived, a good run", old, none, "", true, 1, 0, "", "f= f~=old"},
        {"no hard links: the old file moved", old, no_links, "new", true, 1, 0, "", "f=new f~=old"},
        {"not written to the disk", old, [] { fake_fs.sync_error = EIO; }, "new", true, 0, 1,
         "f.part", "f=old f.part=new"},
        {"no second name", old, [] { fake_fs.link_result = received_link_failed; }, "new", true, -1,
         1, "f.part", "f=old f.part=new"},
        {"the second name not renamed over f~", old, fails("f~"), "new", true, -1, 1, "f.part",
         "f=old f.part=new"},
        {"no hard links and no move", old,
         [=] {
             // Both ways of keeping the old file fail, so the commit stops before f is touched and
             // the new bytes end up in f.part.
             no_links();
             fake_fs.rename_fails.insert("f~");
         },
         "new", true, -1, 1, "f.part", "f=old f.part=new"},
        {"the new file not renamed over f", old, fails("f"), "new", true, -2, 1, "f.part",
         "f=old f.part=new f~=old"},
        {"not renamed over f after a move: moved back", old,
         [=] {
             // With the old file moved, f is missing when the rename fails, so it has to come back
             // from f~. With a hard link, as in the case above, f was there all along and f~ stays
             // as a second name.
             no_links();
             fake_fs.rename_fails.insert("f");
         },
         "new", true, -2, 1, "f.part", "f=old f.part=new"},
        {"a failed run", old, none, "ne", false, 0, 1, "f.part", "f=old f.part=ne"},
        {"a failed run replaces an older f.part",
         [] {
             // The f.part of an earlier failed run gives way to the latest bytes: "ne" replaces
             // "x".
             fake_fs.files["f"] = "old";
             fake_fs.files["f.part"] = "x";
         },
         none, "ne", false, 0, 1, "f.part", "f=old f.part=ne"},
        {"a failed run, nothing arrived", old, none, "", false, 0, 0, "", "f=old"},
        {"a failed run, f.part not made", old, fails("f.part"), "ne", false, 0, 1, "f.part.XXXXXX",
         "f=old f.part.XXXXXX=ne"},
        {"in place", in_place, none, "new", true, 1, 0, "", "f=new"},
        {"in place, a failed run", in_place, none, "ne", false, 0, 1, "f", "f=ne"},
        {"in place, a failed run, nothing arrived", in_place, none, "", false, 0, 0, "", "f="},
        {"a device", device, none, "new", true, 1, 0, "", "f=<device>"},
        {"a device, a failed run", device, none, "ne", false, 0, 0, "", "f=<device>"},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_files_reset();
        c.setup();
        dos_output out;
        // Ends the whole test on failure, as the steps below need an open stream.
        ASSERT_EQ(received_open("f", out, fake_files_host), 1);
        c.fault();
        fake_files_receive(out, c.bytes);
        // Stays 0 for a failed run, which therefore goes to the abandon below without a commit.
        int16_t committed = 0;
        if (c.good) {
            committed = received_commit(out, fake_files_host);
            EXPECT_EQ(committed, c.committed);
            // The count is 1 only after a successful commit of a file written beside its target;
            // in place, on a device or after a failed commit it stays 0.
            EXPECT_EQ(fake_fs.syncs, committed == 1 && out.way == output_beside ? 1 : 0);
            EXPECT_EQ(out.stream, nullptr);
        }
        // A failed commit has already closed the stream, yet the abandon must still find the bytes
        // and give them a lasting name.
        if (committed != 1) {
            EXPECT_EQ(received_abandon(out, fake_files_host), c.abandoned);
            EXPECT_EQ(fake_files_shown(out.kept), c.kept);
            // "ne" kept in f.part counts 2, while the same bytes sent to a device count 0, as
            // nothing there can be kept.
            EXPECT_EQ(out.kept_bytes,
                      c.abandoned == 1 ? static_cast<int64_t>(std::string(c.bytes).size()) : 0);
        }
        EXPECT_EQ(fake_files_listing(), c.listing);
    }
}

}  // namespace
