#pragma once
// What the unit tests share: a fixture that puts the fake DOS and the library's globals back to
// their start, the capture of both standard streams around a call that may end the program, an
// argument array that run_tool may edit in place, and temporary files.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "tests/fakes/fake_dos.h"
#include "toolkit/link.h"
#include "toolkit/settings.h"
#include "toolkit/tool_frame.h"

struct captured {
    int status = -1;  // -1: the call returned normally
    std::string message;
    std::string out;
    std::string err;
};

// Runs call with stdout and stderr captured; a program end is caught and kept.
template <typename F>
captured capture(F&& call) {
    captured result;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        call();
    } catch (const program_end& end) {
        result.status = end.status;
        result.message = end.message;
    }
    std::fflush(stdout);
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

// An argument array with its null entry, as a program receives it.
class arguments {
  public:
    explicit arguments(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& word : words_) {
            pointers_.push_back(word.data());
        }
        pointers_.push_back(nullptr);
    }
    int count() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }
    // The elements from 1 up to the null entry, as parse_options left them.
    std::vector<std::string> after_name() const {
        std::vector<std::string> left;
        for (std::size_t i = 1; i < pointers_.size() && pointers_[i] != nullptr; i++) {
            left.push_back(pointers_[i]);
        }
        return left;
    }

  private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// A fresh path in the test's temporary directory (the file is not created).
inline std::string temp_path(const std::string& name) {
    std::string path = testing::TempDir() + "unit_" +
                       testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + name;
    std::remove(path.c_str());
    return path;
}

inline std::vector<uint8_t> file_bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return bytes;
    }
    int c = 0;
    while ((c = std::fgetc(file)) != EOF) {
        bytes.push_back(static_cast<uint8_t>(c));
    }
    std::fclose(file);
    return bytes;
}

class link_test : public testing::Test {
  protected:
    void SetUp() override {
        fake_reset();
        debug_level = 0;
        slow_mode = 0;
        echo_enabled = 1;
        slow_option_offered = 0;
        compare_mode = 0;
        compare_option = nullptr;
        program_name = "tool";
        tty_reset_link();
        unsetenv("IRDEVICE");
    }
    void TearDown() override {
        unsetenv("IRDEVICE");
        program_name = "tool";  // run_tool left it pointing into a test's arguments
    }
    // Opens the port on a fake MCD driver named "IR"; the records of the open are cleared.
    void open_driver() {
        fake.devices["IR"] = fake_device{};
        tty_open(9600);
        ASSERT_GE(tty_handle, 0);
        fake.entry_calls.clear();
        fake.requests.clear();
        fake.resolved.clear();
    }
};
