// The ports listing: what it reads from a fake sysfs tree, and how it says it.

#include <unistd.h>

#include <filesystem>

#include "platform/ports.h"
#include "tests/fakes/fake_sysfs.h"
#include "tests/unit/unit_support.h"
#include "tools/ports/ports.h"

namespace {

// Checks how serial ports are read out of a made-up device tree and how the result is worded as
// text and as JSON. Tests on the fixture build that tree in a new temporary folder, pass the
// folder as root to the listing functions, and delete it afterwards. The remaining tests fill a
// serial_port by hand and give it straight to the wording functions. An empty string or -1 from
// the reading side means no value, which the wording side turns into silence, "not known" or null.
class ports_tree : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so the template has to be a
        // writable array. A failure ends SetUp at the next line, and the test body does not run.
        char folder[] = "/tmp/ports_tree_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root = folder;
        fake_sysfs_make(root);
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string root;
};

struct expected_port {
    const char* device;
    const char* stable_name;
    const char* driver;
    const char* uart;
    const char* usb_id;
    const char* product;
    bool present;
    int trigger_bytes;
    int latency_timer_ms;
    const char* holders;
};

TEST_F(ports_tree, lists_every_serial_port_with_what_the_system_says_of_it) {
    // The rows are matched to ports_list by position, so they also fix its order; the checks after
    // the loop rely on it, with 0 for ttyACM0, 1 for ttyS0 and 3 for ttyUSB0.
    const expected_port expected[] = {
        {"/dev/ttyACM0", "", "cdc_acm", "", "2341:0043", "Uno", true, -1, -1, "minicom (pid 812)"},
        {"/dev/ttyS0", "", "8250", "16550A at 0x3F8", "", "", true, 8, -1, ""},
        {"/dev/ttyS3", "", "8250", "unknown at 0x2E8", "", "", false, -1, -1, ""},
        {"/dev/ttyUSB0", fake_sysfs_by_id.c_str(), "ftdi_sio", "", "0403:6001", "FT232R USB UART",
         true, -1, 16, ""},
    };
    std::vector<serial_port> ports = ports_list(root);
    // A different count has to stop the test here, since the loop and the fixed indices would
    // otherwise read past an array.
    ASSERT_EQ(ports.size(), std::size(expected));  // tty1, a virtual terminal, is left out
    for (std::size_t i = 0; i < ports.size(); i++) {
        const serial_port& p = ports[i];
        const expected_port& e = expected[i];
        SCOPED_TRACE(e.device);
        EXPECT_EQ(p.device, e.device);
        EXPECT_EQ(p.stable_name, e.stable_name);
        EXPECT_EQ(p.driver, e.driver);
        EXPECT_EQ(p.uart, e.uart);
        EXPECT_EQ(p.usb_id, e.usb_id);
        EXPECT_EQ(p.product, e.product);
        EXPECT_EQ(p.present, e.present);
        EXPECT_EQ(p.trigger_bytes, e.trigger_bytes);
        EXPECT_EQ(p.latency_timer_ms, e.latency_timer_ms);
        EXPECT_EQ(p.holders, e.holders);
    }
    if (geteuid() == 0) {
        // Root may write the trigger and open every device.
        EXPECT_TRUE(ports[1].tunable);
        EXPECT_TRUE(ports[1].may_open);
    }
    EXPECT_TRUE(ports[3].tunable);  // ftdi_sio lowers its timer for whoever may open the port
    // ttyACM0 has neither a receive trigger nor a latency timer, both -1 above, so there is
    // nothing to tune.
    EXPECT_FALSE(ports[0].tunable);
}

TEST_F(ports_tree, finds_the_stable_name_and_the_holders_of_a_device) {
    // ports_stable_name takes a path with the root in front but returns the name without it;
    // ports_holders below takes the root and the bare device path apart. A by-id name passed in
    // comes back as itself, and a missing device gives an empty string.
    EXPECT_EQ(ports_stable_name(root, root + "/dev/ttyUSB0"), fake_sysfs_by_id);
    EXPECT_EQ(ports_stable_name(root, root + fake_sysfs_by_id), fake_sysfs_by_id);
    EXPECT_EQ(ports_stable_name(root, root + "/dev/ttyS0"), "");
    EXPECT_EQ(ports_stable_name(root, root + "/dev/no-such-device"), "");
    EXPECT_EQ(ports_holders(root, "/dev/ttyACM0"), "minicom (pid 812)");
    EXPECT_EQ(ports_holders(root, "/dev/ttyUSB0"), "");
    EXPECT_TRUE(ports_list(root + "/no-such-tree").empty());
}

TEST_F(ports_tree, says_one_line_a_port_and_leaves_out_the_empty_uarts_unless_asked) {
    std::vector<serial_port> ports = ports_list(root);
    for (serial_port& port : ports) {
        port.may_open = true;  // as for root, whoever runs the test
        // This marks ttyS3 tunable too, yet its expected line stops after the driver: with nothing
        // behind the port, latency, access and users go unmentioned.
        port.tunable = port.driver == "8250" || port.driver == "ftdi_sio";
    }
    const std::string acm =
        "/dev/ttyACM0: driver cdc_acm; USB 2341:0043 Uno; receive latency not known; you may "
        "open it; in use by minicom (pid 812)\n";
    const std::string uart =
        "/dev/ttyS0: driver 8250 (16550A at 0x3F8); holds a lone received byte 4 ms (receive "
        "trigger 8 bytes); the tools set the trigger to 1 while they run; you may open it; not in "
        "use\n";
    const std::string empty = "/dev/ttyS3: nothing behind it; driver 8250 (unknown at 0x2E8)\n";
    const std::string ftdi =
        "/dev/ttyUSB0: stable name " + fake_sysfs_by_id +
        "; driver ftdi_sio; USB 0403:6001 FT232R USB UART; holds received bytes up to 16 ms "
        "(latency timer); the tools ask for 1 ms while they run; you may open it; not in use\n";
    EXPECT_EQ(ports_text(ports, false),
              acm + uart + ftdi + "(1 UART with nothing behind left out; -a lists them)\n");
    EXPECT_EQ(ports_text(ports, true), acm + uart + empty + ftdi);
    EXPECT_EQ(ports_text({}, false), "no serial ports found\n");
}

TEST(ports_text, says_what_holds_a_byte_and_who_may_open_the_port) {
    // The values up to group go into the port; hold_ms and line must come out. Trigger 8 gives 4
    // ms and trigger 1 gives 0, a timer gives its own value, and with both at -1 the result is -1.
    // For an untunable port the pointer to the manual appears at trigger 8 and timer 16 but not at
    // 1, where nothing is left to lower.
    struct text_case {
        const char* name;
        int trigger_bytes;
        int latency_timer_ms;
        bool tunable;
        bool may_open;
        const char* group;
        int hold_ms;
        const char* line;
    };
    const text_case cases[] = {
        {"trigger_root_only", 8, -1, false, true, "", 4,
         "/dev/ttyS1: holds a lone received byte 4 ms (receive trigger 8 bytes); only root may "
         "set the trigger: see LATENCY in the manual; you may open it; not in use\n"},
        {"trigger_one", 1, -1, false, true, "", 0,
         "/dev/ttyS1: hands each received byte on at once (receive trigger 1 byte); you may open "
         "it; not in use\n"},
        {"timer_low", -1, 1, false, true, "", 1,
         "/dev/ttyS1: latency timer 1 ms; you may open it; not in use\n"},
        {"timer_fixed", -1, 16, false, true, "", 16,
         "/dev/ttyS1: holds received bytes up to 16 ms (latency timer); see LATENCY in the "
         "manual; you may open it; not in use\n"},
        {"group", -1, -1, false, false, "dialout", -1,
         "/dev/ttyS1: receive latency not known; you may not open it: join the group dialout "
         "(sudo usermod -aG dialout $USER, then log in again); not in use\n"},
        {"no_group", -1, -1, false, false, "", -1,
         "/dev/ttyS1: receive latency not known; you may not open it: see the udev rule under "
         "LATENCY in the manual; not in use\n"},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        serial_port port;
        port.device = "/dev/ttyS1";
        port.trigger_bytes = c.trigger_bytes;
        port.latency_timer_ms = c.latency_timer_ms;
        port.tunable = c.tunable;
        port.may_open = c.may_open;
        port.group = c.group;
        EXPECT_EQ(ports_hold_ms(port), c.hold_ms);
        EXPECT_EQ(ports_text({port}, false), c.line);
    }
}

TEST(ports_json, gives_every_field_with_null_for_what_is_not_known) {
    serial_port port;
    port.device = "COM3";
    port.product = "Sim \"IR\"\tport\\";
    port.may_open = false;
    port.present = true;
    EXPECT_EQ(
        ports_json({port}, false),
        "[\n  {\"device\": \"COM3\", \"stable_name\": null, \"driver\": null, \"uart\": null, "
        "\"usb_id\": null, \"product\": \"Sim \\\"IR\\\"\\u0009port\\\\\", \"present\": "
        "true, \"receive_trigger_bytes\": null, \"latency_timer_ms\": null, \"hold_ms\": "
        "null, \"tunable\": false, \"may_open\": false, \"group\": null, \"in_use_by\": "
        "null}\n]\n");
    // A host that cannot tell who may open the port says nothing of it.
    port.access_known = false;
    // With holders_known false the text drops its "not in use" ending, because an empty holders
    // field then proves nothing.
    port.holders_known = false;
    EXPECT_NE(ports_json({port}, false).find("\"may_open\": null"), std::string::npos);
    EXPECT_EQ(ports_text({port}, false), "COM3: Sim \"IR\"\tport\\; receive latency not known\n");
    // An absent port is left out without the flag, as in the text, but JSON adds no note of the
    // count.
    port.present = false;
    EXPECT_EQ(ports_json({port}, false), "[]\n");
    EXPECT_EQ(ports_json({}, true), "[]\n");
}

}  // namespace
