// A line that corrupts bytes at random (the sim's garble fault, seeded), or also loses and adds
// them (mangle): a few runs of each tool that resends. Every run ends by itself, with status 0
// and the file identical, or with status 1 and the tool's message (none for an abort byte);
// never success with a wrong file. backup's 600-byte area is said to be short when the run
// completes: its file must then hold the whole source. The long count of runs is
// bench/garble.sh.

#include <gtest/gtest.h>

#include "harness.h"
#include "load_cases.h"

using namespace e2e;

namespace {

struct garble_case {
    const char* tool;
    const char* role;
    const char* rate;
    unsigned seed;
    const char* fault = "garble";
};

void PrintTo(const garble_case& c, std::ostream* os) {
    *os << c.tool << " " << c.fault << "=" << c.rate << ":" << c.seed;
}

class garble : public ::testing::TestWithParam<garble_case> {};

TEST_P(garble, ends_identical_or_with_its_message) {
    const garble_case& c = GetParam();
    scratch dir;
    bool backup = c.tool == std::string("backup");
    bool receiving = c.tool == std::string("optionsave") || backup;
    bool area = c.tool == std::string("restore") || backup;
    bytes source = plain_data(area ? 600 : receiving ? 3000 : 2000, c.seed);
    std::string source_path = dir.file("source"), target = dir.file("target");
    write_bytes(source_path, source);
    std::string fault = std::string(c.fault) + "=" + c.rate + ":" + std::to_string(c.seed);
    sim_process sim;
    ASSERT_TRUE(
        start_sim(dir, {c.role, receiving ? source_path : target, {"--fault", fault}, 60}, sim));
    tool_result r =
        run_tool(dir, {c.tool, {receiving ? target : source_path}, sim.ptys[0], false, 280});
    ASSERT_FALSE(r.timed_out) << "the run did not end";
    ASSERT_TRUE(take_banner(c.tool, r.err)) << r.err;
    // A sending tool's target is the sim's file, complete only once the sim has ended.
    finish_sim(sim, 70);
    bytes expected = source;
    if (c.tool == std::string("optionload")) {
        expected.push_back(0x1A);  // its end-mark block
    }
    if (r.status == 0) {
        EXPECT_EQ(read_bytes(target), expected) << "success with a wrong file";
    } else if (backup && r.err.ends_with(short_backup_message(769, 600))) {
        EXPECT_EQ(read_bytes(target), expected) << "a completed backup with a wrong file";
    } else {
        EXPECT_EQ(r.status, 1);
        size_t at = r.err.rfind(std::string(c.tool) + ": ");
        bool message = at != std::string::npos && r.err.back() == '\n';
        EXPECT_TRUE(message || r.err.find(": ") == std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    noisy, garble,
    ::testing::Values(garble_case{"optionload", "option-receive", "1000", 1},
                      garble_case{"optionload", "option-receive", "1000", 2},
                      garble_case{"optionload", "option-receive", "300", 3},
                      garble_case{"optionsave", "option-send", "1000", 1},
                      garble_case{"optionsave", "option-send", "1000", 2},
                      garble_case{"optionsave", "option-send", "300", 3},
                      garble_case{"restore", "restore-receive", "10000", 1},
                      garble_case{"backup", "backup-send", "30000", 1},
                      garble_case{"backup", "backup-send", "30000", 2, "mangle"},
                      garble_case{"optionsave", "option-send", "1000", 4, "mangle"},
                      garble_case{"optionload", "option-receive", "1000", 4, "mangle"}),
    [](const auto& p) {
        return std::string(p.param.tool) + "_" + p.param.fault + "_" + p.param.rate + "_" +
               std::to_string(p.param.seed);
    });

}  // namespace
