// DOS services on a Windows host: devices are opened with CreateFile (COMn as comm devices), the
// keyboard is standard input (the console, a pipe or a file), the clock is time(), and Ctrl-C
// and Ctrl-Break count as a key press.

#include <conio.h>
#include <io.h>
#include <windows.h>

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/dos.h"
#include "platform/windows/host.h"

namespace {

constexpr DWORD idle_ms = 20;
constexpr DWORD aux_wait_ms = 50;  // each aux read or write gives the keyboard a look this often

struct open_device {
    HANDLE handle;
    std::string name;
};

std::vector<open_device> devices;  // indexed by DOS handle; a closed slot holds no handle

std::atomic<bool> end_requested{false};

enum class keyboard_kind { none, console, pipe, file };
keyboard_kind keyboard = keyboard_kind::none;
HANDLE keyboard_handle = INVALID_HANDLE_VALUE;

HANDLE aux = INVALID_HANDLE_VALUE;
std::string aux_name;
bool aux_is_comm = false;
uint8_t aux_buffer[256];
DWORD aux_length = 0;
DWORD aux_position = 0;

// Runs on a thread of its own: it only raises the flag that the waiting loops look at.
BOOL WINAPI on_console_control(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        end_requested = true;
        return TRUE;
    }
    return FALSE;
}

void setup_keyboard() {
    keyboard = keyboard_kind::none;
    keyboard_handle = GetStdHandle(STD_INPUT_HANDLE);
    if (keyboard_handle == nullptr || keyboard_handle == INVALID_HANDLE_VALUE) {
        return;  // no standard input: never a key
    }
    DWORD mode = 0;
    switch (GetFileType(keyboard_handle)) {
        case FILE_TYPE_CHAR:
            // NUL and comm ports are character devices too, but only a console has keys.
            if (GetConsoleMode(keyboard_handle, &mode)) {
                keyboard = keyboard_kind::console;
            }
            break;
        case FILE_TYPE_PIPE:
            keyboard = keyboard_kind::pipe;
            break;
        case FILE_TYPE_DISK:
            keyboard = keyboard_kind::file;
            break;
        default:
            break;
    }
}

bool bytes_waiting_on_stdin() {
    switch (keyboard) {
        case keyboard_kind::console:
            // The handle is signalled while input waits; Wine's console also takes the
            // terminal's input in only when the handle is waited on.
            return WaitForSingleObject(keyboard_handle, 0) == WAIT_OBJECT_0 && _kbhit() != 0;
        case keyboard_kind::pipe: {
            DWORD available = 0;
            if (!PeekNamedPipe(keyboard_handle, nullptr, 0, nullptr, &available, nullptr)) {
                keyboard = keyboard_kind::none;  // the writer has gone: it will never bring a key
                return false;
            }
            return available > 0;
        }
        case keyboard_kind::file: {
            LARGE_INTEGER position{};
            LARGE_INTEGER size{};
            if (!SetFilePointerEx(keyboard_handle, {}, &position, FILE_CURRENT) ||
                !GetFileSizeEx(keyboard_handle, &size)) {
                return false;
            }
            return position.QuadPart < size.QuadPart;
        }
        case keyboard_kind::none:
            break;
    }
    return false;
}

bool is_bare_com_name(const char* name) {
    if (std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(name[2])) != 'M' || name[3] == '\0') {
        return false;
    }
    for (const char* p = name + 3; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// COM10 and above are reachable only in the device namespace; COM1 to COM9 are there too.
std::string device_path(const char* name) {
    if (is_bare_com_name(name)) {
        return std::string("\\\\.\\") + name;
    }
    return name;
}

HANDLE open_by_name(const char* name) {
    std::string path = device_path(name);
    bool device_namespace = path.rfind("\\\\.\\", 0) == 0;
    // Comm devices want exclusive use; files may be shared as DOS shares them.
    DWORD share = device_namespace ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string error_text(DWORD error) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' ||
                     text[n - 1] == '.')) {
        n--;
    }
    if (n == 0) {
        return "error " + std::to_string(error);
    }
    return std::string(text, n);
}

// The line keeps its speed; it is made an 8-bit path without parity or software flow control.
void make_aux_raw(HANDLE comm) {
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!GetCommState(comm, &settings)) {
        return;
    }
    host_dcb_raw(settings);
    SetCommState(comm, &settings);
}

void open_aux() {
    if (aux != INVALID_HANDLE_VALUE) {
        return;
    }
    const char* name = std::getenv("AUXDEVICE");
    if (name == nullptr || *name == '\0') {
        name = "COM1";
    }
    HANDLE handle = open_by_name(name);
    if (handle == INVALID_HANDLE_VALUE) {
        throw program_end{1, std::string("cannot open the auxiliary device ") + name + ": " +
                                 error_text(GetLastError())};
    }
    DCB settings{};
    settings.DCBlength = sizeof settings;
    aux_is_comm = GetCommState(handle, &settings) != 0;
    if (aux_is_comm) {
        make_aux_raw(handle);
        host_comm_timeouts(handle, aux_wait_ms, aux_wait_ms);
    }
    aux = handle;
    aux_name = name;
}

}  // namespace

HANDLE host_handle(int16_t handle) {
    if (handle < 0 || static_cast<std::size_t>(handle) >= devices.size()) {
        return INVALID_HANDLE_VALUE;
    }
    return devices[handle].handle;
}

std::string host_device_name(int16_t handle) {
    if (host_handle(handle) == INVALID_HANDLE_VALUE) {
        return "the port";
    }
    return devices[handle].name;
}

void host_line_lost(const std::string& name, DWORD error) {
    throw program_end{1, "lost the line on " + name + " (" + error_text(error) + ")"};
}

bool host_key_waiting() {
    return end_requested || bytes_waiting_on_stdin();
}

bool host_comm_timeouts(HANDLE comm, DWORD read_ms, DWORD write_ms) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = read_ms;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = write_ms;
    return SetCommTimeouts(comm, &timeouts) != 0;
}

DWORD host_comm_read(HANDLE comm, const std::string& name, uint8_t* buffer, DWORD size) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(comm, &errors, &status)) {
        host_line_lost(name, GetLastError());
    }
    DWORD wanted = status.cbInQue > 0 ? (status.cbInQue < size ? status.cbInQue : size) : 1;
    DWORD got = 0;
    if (!ReadFile(comm, buffer, wanted, &got, nullptr)) {
        host_line_lost(name, GetLastError());
    }
    return got;
}

void dos_start() {
    end_requested = false;
    SetConsoleCtrlHandler(on_console_control, TRUE);
    setup_keyboard();
}

void dos_stop() {
    mcd_driver_release();
    SetConsoleCtrlHandler(on_console_control, FALSE);
}

int16_t dos_open(const char* name) {
    HANDLE handle = open_by_name(name);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    std::size_t slot = 0;
    while (slot < devices.size() && devices[slot].handle != INVALID_HANDLE_VALUE) {
        slot++;
    }
    if (slot > 32767) {
        CloseHandle(handle);
        return -1;
    }
    if (slot == devices.size()) {
        devices.push_back({handle, name});
    } else {
        devices[slot] = {handle, name};
    }
    return static_cast<int16_t>(slot);
}

void dos_close(int16_t handle) {
    HANDLE h = host_handle(handle);
    if (h == INVALID_HANDLE_VALUE) {
        return;
    }
    CloseHandle(h);
    devices[handle] = {INVALID_HANDLE_VALUE, {}};
}

int16_t dos_ioctl_read(int16_t handle, uint8_t* buffer, uint16_t count) {
    HANDLE h = host_handle(handle);
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (h == INVALID_HANDLE_VALUE || !GetCommState(h, &settings)) {
        return 0;  // as DOS refuses it for a disk file
    }
    return mcd_driver_ioctl(handle, buffer, count);
}

void dos_aux_output(uint8_t value) {
    open_aux();
    for (;;) {
        if (host_key_waiting()) {
            dos_exit(1);
        }
        DWORD written = 0;
        if (!WriteFile(aux, &value, 1, &written, nullptr)) {
            host_line_lost(aux_name, GetLastError());
        }
        if (written == 1) {
            return;
        }
        if (!aux_is_comm) {
            host_line_lost(aux_name, ERROR_WRITE_FAULT);  // a file takes all or fails
        }
        // A comm write that timed out: look at the keyboard and offer the byte again.
    }
}

uint8_t dos_aux_input() {
    open_aux();
    while (aux_position >= aux_length) {
        if (host_key_waiting()) {
            dos_exit(1);
        }
        DWORD got = 0;
        if (aux_is_comm) {
            got = host_comm_read(aux, aux_name, aux_buffer, sizeof aux_buffer);
        } else if (!ReadFile(aux, aux_buffer, sizeof aux_buffer, &got, nullptr)) {
            host_line_lost(aux_name, GetLastError());
        } else if (got == 0) {
            host_line_lost(aux_name, ERROR_HANDLE_EOF);
        }
        aux_length = got;
        aux_position = 0;
    }
    return aux_buffer[aux_position++];
}

int16_t dos_key_waiting() {
    return host_key_waiting() ? 1 : 0;
}

int32_t dos_seconds() {
    return static_cast<int32_t>(std::time(nullptr));
}

uint32_t dos_milliseconds() {
    return static_cast<uint32_t>(GetTickCount());
}

void dos_idle() {
    Sleep(idle_ms);
}

int16_t dos_receive_hold_ms(int16_t) {
    return 0;  // the comm API does not tell an adapter's latency: the manual says where to set it
}

int16_t dos_commit(std::FILE* file) {
    int fd = _fileno(file);
    if (fd < 0) {
        return 1;
    }
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) {
        return 1;  // devices and pipes have nothing to commit
    }
    return FlushFileBuffers(handle) ? 1 : 0;
}

int16_t dos_keep_old_file(const char* name) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(name, GetFileExInfoStandard, &data)) {
        return 1;  // no such file, or a device such as NUL or COM1
    }
    DWORD not_plain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY;
    if ((data.dwFileAttributes & not_plain) != 0 ||
        (data.nFileSizeHigh == 0 && data.nFileSizeLow == 0)) {
        return 1;  // a read-only file: the open that follows refuses it as it always has
    }
    std::string kept = std::string(name) + "~";
    if (MoveFileExA(name, kept.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return 1;
    }
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return 0;
}

int16_t dos_is_directory(std::FILE* file) {
    struct _stat64 st {};
    return _fstat64(_fileno(file), &st) == 0 && (st.st_mode & _S_IFDIR) != 0 ? 1 : 0;
}
