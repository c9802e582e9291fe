// The MCD driver stand-in, bound to a comm device: a serial port or a USB serial adapter (under
// Wine also a pseudo-terminal). It answers the identification and entry-table requests and serves
// entries 1 (configure the line), 8 (take one received byte) and 9 (send one byte) through the
// far model.

#include <windows.h>

#include "platform/dos.h"
#include "platform/far.h"
#include "platform/mcd_interface.h"
#include "platform/mcd_requests.h"
#include "platform/windows/host.h"

namespace {

constexpr DWORD receive_wait_ms = 50;  // entry 8 waits this long at most before "none has come"
constexpr DWORD send_wait_ms = 20;

HANDLE bound = INVALID_HANDLE_VALUE;
std::string bound_name;

uint8_t receive_buffer[1024];
DWORD receive_length = 0;
DWORD receive_position = 0;

DWORD line_speed(uint16_t speed) {
    switch (speed) {
        case 300:
        case 1200:
        case 2400:
        case 4800:
        case 9600:
        case 19200:
        case 38400:
        case 57600:
            return speed;
        default:
            return 9600;
    }
}

uint16_t configure_line(const uint16_t* words, int count) {
    if (count < 3 || bound == INVALID_HANDLE_VALUE) {
        return 0;
    }
    const uint8_t* parameters = far_memory({words[1], words[2]}, mcd_line_size);
    if (parameters == nullptr) {
        return 0;
    }
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!GetCommState(bound, &settings)) {
        return 0;
    }
    settings.BaudRate = line_speed(get_word(parameters));
    host_dcb_raw(settings);
    settings.fOutxCtsFlow = FALSE;
    settings.fOutxDsrFlow = FALSE;
    settings.fDsrSensitivity = FALSE;
    settings.fDtrControl = DTR_CONTROL_ENABLE;
    settings.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(bound, &settings)) {
        // Some adapters (and pseudo-terminals) have no modem lines: set the rest without them
        // and raise DTR and RTS where they can be raised.
        settings.fDtrControl = DTR_CONTROL_DISABLE;
        settings.fRtsControl = RTS_CONTROL_DISABLE;
        SetCommState(bound, &settings);
        EscapeCommFunction(bound, SETDTR);
        EscapeCommFunction(bound, SETRTS);
    }
    host_comm_timeouts(bound, receive_wait_ms, send_wait_ms);
    return 1;
}

uint16_t take_byte(const uint16_t*, int) {
    if (bound == INVALID_HANDLE_VALUE) {
        return mcd_none;
    }
    if (receive_position >= receive_length) {
        receive_length = host_comm_read(bound, bound_name, receive_buffer, sizeof receive_buffer);
        receive_position = 0;
        if (receive_length == 0) {
            return mcd_none;
        }
    }
    return receive_buffer[receive_position++];
}

uint16_t send_byte(const uint16_t* words, int count) {
    if (count < 1 || bound == INVALID_HANDLE_VALUE) {
        return 0;
    }
    uint8_t value = static_cast<uint8_t>(words[0] & 0xFF);
    DWORD written = 0;
    if (!WriteFile(bound, &value, 1, &written, nullptr)) {
        host_line_lost(bound_name, GetLastError());
    }
    return written == 1 ? 1 : 0;  // a write that timed out: the caller offers it again
}

constexpr mcd_entry_table entry_routines = mcd_entries(configure_line, take_byte, send_byte);

}  // namespace

int16_t mcd_driver_ioctl(int16_t handle, uint8_t* buffer, uint16_t count) {
    uint16_t answered = mcd_answer_request(buffer, count, entry_routines);
    if (answered == mcd_function_entries) {
        bound = host_handle(handle);
        bound_name = host_device_name(handle);
        receive_length = 0;
        receive_position = 0;
        // Until entry 1 runs the port keeps its settings, but never a read without a time-out.
        host_comm_timeouts(bound, receive_wait_ms, send_wait_ms);
    }
    return answered != 0 ? 1 : 0;
}

void mcd_driver_release() {
    // Written bytes have left through WriteFile already; the handle closes with the program.
    bound = INVALID_HANDLE_VALUE;
}
