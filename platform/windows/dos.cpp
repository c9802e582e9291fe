// DOS services on a Windows host: devices are opened with CreateFile (COMn as comm devices), the
// keyboard is standard input (the console, a pipe or a file), the clock is time(), and Ctrl-C
// and Ctrl-Break count as a key press.

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/received_file.h"
#include "platform/windows/host.h"

namespace {

constexpr DWORD idle_ms = 20;
constexpr DWORD aux_wait_ms = 50;  // each aux read or write gives the keyboard a look this often

struct open_device {
    HANDLE handle;
    std::string name;
};

// A handle is an index here, so dos_close blanks a slot instead of erasing it; erasing would
// renumber the handles behind it.
std::vector<open_device> devices;  // indexed by DOS handle; a closed slot holds no handle

std::atomic<int> end_requested{0};  // 1 Ctrl-C, 2 Ctrl-Break

// Saved at the point of failure, because other Win32 calls may change GetLastError before
// dos_open_failure asks.
DWORD open_error = 0;        // GetLastError of the last dos_open that failed
bool open_was_comm = false;  // and whether it named a comm device

enum class keyboard_kind { none, console, pipe, file };
keyboard_kind keyboard = keyboard_kind::none;
HANDLE keyboard_handle = INVALID_HANDLE_VALUE;

HANDLE aux = INVALID_HANDLE_VALUE;
std::string aux_name;
bool aux_is_comm = false;
uint8_t aux_buffer[256];
// The bytes not yet handed out run from aux_position up to aux_length; when the two are equal,
// dos_aux_input must read again.
DWORD aux_length = 0;
DWORD aux_position = 0;

// Runs on a thread of its own: it only raises the flag that the waiting loops look at.
BOOL WINAPI on_console_control(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        end_requested = event == CTRL_C_EVENT ? 1 : 2;
        return TRUE;
    }
    return FALSE;
}

// Sorts standard input by kind once, since each kind needs its own way of asking for input without
// blocking.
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

// Looks without taking anything from standard input, so the same key keeps answering true until
// something reads it.
bool bytes_waiting_on_stdin() {
    switch (keyboard) {
        // Both tests are needed: the handle is also signalled by events that are no key press,
        // such as mouse or focus events, and _kbhit sorts those out.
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
            // Moving by zero from the current position just reports it. A redirected file of 10
            // bytes at position 0 counts as a key at once; an empty one (0 < 0) does not.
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

// The tests run left to right and stop at the first mismatch, so a name shorter than three letters
// is not read past its end. "com3" and "COM10" pass; "COM", "COM1:" and "COM1.txt" do not.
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
    // Also true for a name that came with the prefix already, so such a device is opened
    // exclusively too.
    bool device_namespace = path.rfind("\\\\.\\", 0) == 0;
    // Comm devices want exclusive use; files may be shared as DOS shares them.
    DWORD share = device_namespace ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    // OPEN_EXISTING keeps a mistyped name from creating a file. Both access rights are asked for
    // at once, so a read-only file is refused.
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Cuts the line end and full stop so that the text fits inside a longer message: "Access is
// denied.\r\n" becomes "Access is denied". A code without a system text, say 99999, gives "error
// 99999".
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
    // The current settings must be read first: host_dcb_raw changes some fields and leaves the
    // rest, speed included, as found.
    if (!GetCommState(comm, &settings)) {
        return;
    }
    host_dcb_raw(settings);
    SetCommState(comm, &settings);
}

// Runs at the start of every aux read and write, but opens the device on the first one and returns
// at once after that. A failure ends the program through program_end.
void open_aux() {
    if (aux != INVALID_HANDLE_VALUE) {
        return;
    }
    std::string aux_device = dos_aux_name();
    const char* name = aux_device.c_str();
    HANDLE handle = open_by_name(name);
    if (handle == INVALID_HANDLE_VALUE) {
        throw program_end{1, std::string("cannot open the auxiliary device ") + name + ": " +
                                 error_text(GetLastError())};
    }
    DCB settings{};
    settings.DCBlength = sizeof settings;
    // This answer decides later what a transfer of zero bytes means: a time-out to be tried again
    // on a comm device, a lost device on anything else.
    aux_is_comm = GetCommState(handle, &settings) != 0;
    if (aux_is_comm) {
        make_aux_raw(handle);
        host_comm_timeouts(handle, aux_wait_ms, aux_wait_ms);
    }
    aux = handle;
    aux_name = name;
}

}  // namespace

// Takes any value, including the -1 of a failed dos_open. Out of range and closed both give
// INVALID_HANDLE_VALUE, so callers need one test.
HANDLE host_handle(int16_t handle) {
    if (handle < 0 || static_cast<std::size_t>(handle) >= devices.size()) {
        return INVALID_HANDLE_VALUE;
    }
    return devices[handle].handle;
}

std::string host_device_name(int16_t handle) {
    // This check also guards the index below.
    if (host_handle(handle) == INVALID_HANDLE_VALUE) {
        return "the port";
    }
    return devices[handle].name;
}

void host_line_lost(const std::string& name, DWORD error) {
    throw program_end{1, "lost the line on " + name + " (" + error_text(error) + ")"};
}

bool host_key_waiting() {
    return end_requested != 0 || bytes_waiting_on_stdin();
}

// With the multipliers at zero the limit does not grow with the byte count: at read_ms 50, a read
// of 1 byte and one of 200 both give up after 50 ms. Neither argument may be 0, which with a zero
// multiplier means no time-out at all.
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
    // Gives the queue length and also clears a pending line error, which could otherwise hold up
    // further reads. Its failure is taken as the port being gone.
    if (!ClearCommError(comm, &errors, &status)) {
        host_line_lost(name, GetLastError());
    }
    // Asking for more than is queued would make ReadFile wait out the time-out for the rest. With
    // a size of 256, 300 queued bytes ask for 256, 10 ask for 10, and an empty queue asks for 1,
    // which waits for the next byte to come.
    DWORD wanted = status.cbInQue > 0 ? (status.cbInQue < size ? status.cbInQue : size) : 1;
    DWORD got = 0;
    if (!ReadFile(comm, buffer, wanted, &got, nullptr)) {
        host_line_lost(name, GetLastError());
    }
    return got;
}

void dos_start() {
    end_requested = 0;
    SetConsoleCtrlHandler(on_console_control, TRUE);
    setup_keyboard();
}

void dos_stop() {
    mcd_driver_release();
    SetConsoleCtrlHandler(on_console_control, FALSE);
}

int16_t dos_open(const char* name) {
    open_error = 0;
    HANDLE handle = open_by_name(name);
    if (handle == INVALID_HANDLE_VALUE) {
        open_error = GetLastError();
        open_was_comm = device_path(name).rfind("\\\\.\\", 0) == 0;
        return -1;
    }
    std::size_t slot = 0;
    while (slot < devices.size() && devices[slot].handle != INVALID_HANDLE_VALUE) {
        slot++;
    }
    if (slot > 32767) {
        CloseHandle(handle);
        open_error = ERROR_TOO_MANY_OPEN_FILES;
        open_was_comm = false;
        return -1;
    }
    if (slot == devices.size()) {
        devices.push_back({handle, name});
    } else {
        devices[slot] = {handle, name};
    }
    return static_cast<int16_t>(slot);
}

// Describes the latest failed dos_open whatever name is passed, so it has to be asked before
// another open fails.
std::string dos_open_failure(const char*) {
    std::string why = error_text(open_error);
    // On a disk file the same error has other causes, such as the read-only attribute, so the hint
    // is kept to devices.
    if (open_error == ERROR_ACCESS_DENIED && open_was_comm) {
        why += ": another program has it open";  // comm ports are exclusive by nature
    }
    return why;
}

int16_t dos_open_in_use() {
    return open_error == ERROR_ACCESS_DENIED && open_was_comm ? 1 : 0;
}

std::string dos_aux_name() {
    const char* name = std::getenv("AUXDEVICE");
    return name == nullptr || *name == '\0' ? "COM1" : name;
}

// Closing a handle that is closed or out of range does nothing.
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
            dos_exit_on_key();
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
            dos_exit_on_key();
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

std::string dos_end_signal() {
    int end = end_requested;
    // The C runtime's names for the two, as on POSIX hosts: the same line on every host.
    return end == 0 ? "" : end == 1 ? "SIGINT" : "SIGBREAK";
}

int32_t dos_seconds() {
    return static_cast<int32_t>(std::time(nullptr));
}

uint32_t dos_milliseconds() {
    return static_cast<uint32_t>(GetTickCount());
}

void dos_idle() {
    // Gives up the processor for a moment, so that a loop polling for input does not spin.
    Sleep(idle_ms);
}

int16_t dos_receive_hold_ms(int16_t) {
    return 0;  // the comm API does not tell an adapter's latency: the manual says where to set it
}

void dos_expect_bytes(int16_t, uint16_t) {
    // Entry 8 reads what the comm port has queued with a time-out of its own: nothing to gain.
}

namespace {

// dos_output_open writes in place on EACCES and ENAMETOOLONG, so moving a Win32 error into or out
// of those groups changes that choice as well as the message.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        default:
            return EIO;
    }
}

// The file system's part of a receiving tool's file (platform/received_file.h).

constexpr DWORD move_flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

int16_t look(const char* name, received_found& found) {
    DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return 0;
    }
    HANDLE probe = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            errno = errno_of(error);  // a read-only file is not replaced either
            return 0;
        }
        found.kind = received_none;
        return 1;
    }
    bool disk = GetFileType(probe) == FILE_TYPE_DISK;
    LARGE_INTEGER size{};
    if (disk && GetFileSizeEx(probe, &size)) {
        found.size = size.QuadPart;
    }
    CloseHandle(probe);
    found.kind = disk ? received_plain : received_other;  // NUL, a comm port, a pipe
    return 1;
}

int16_t open_stream(const char* path, dos_output& out) {
    out.stream = std::fopen(path, "wb");
    return out.stream != nullptr ? 1 : 0;
}

int16_t create(const std::string& path, const received_found&, dos_output& out) {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        errno = errno_of(error);
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? received_taken
                                                                           : received_refused;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    out.stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (out.stream == nullptr) {
        if (fd >= 0) {
            _close(fd);
        } else {
            CloseHandle(handle);
        }
        DeleteFileA(path.c_str());
        errno = EIO;
        return received_not_opened;
    }
    return received_created;
}

int16_t is_directory(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
               ? 1
               : 0;
}

// Where no second name can be made, whatever the reason, the file is moved instead.
int16_t make_link(const std::string& from, const std::string& to) {
    if (CreateHardLinkA(to.c_str(), from.c_str(), nullptr)) {
        return received_linked;
    }
    DWORD error = GetLastError();
    errno = errno_of(error);
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? received_link_taken
                                                                       : received_no_links;
}

int16_t rename_file(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), move_flags)) {
        return 1;
    }
    errno = errno_of(GetLastError());
    return 0;
}

void remove_file(const std::string& path) {
    DeleteFileA(path.c_str());
}

int64_t size_of(const std::string& path) {
    struct _stat64 st {};
    return _stat64(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int16_t sync_file(std::FILE* stream) {
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK &&
        !FlushFileBuffers(handle)) {
        errno = errno_of(GetLastError());
        return 0;  // devices and pipes have nothing to commit
    }
    return 1;
}

uint64_t name_seed() {
    return GetTickCount64() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
           static_cast<uint64_t>(std::time(nullptr));
}

// A moved file is on the disk as it is moved (MOVEFILE_WRITE_THROUGH): no folder to sync.
constexpr received_host file_system = {look,      open_stream, create,      is_directory,
                                       make_link, rename_file, remove_file, size_of,
                                       sync_file, nullptr,     name_seed};

}  // namespace

int16_t dos_output_open(const char* name, dos_output& out) {
    return received_open(name, out, file_system);
}

int16_t dos_output_commit(dos_output& out) {
    return received_commit(out, file_system);
}

int16_t dos_output_abandon(dos_output& out) {
    return received_abandon(out, file_system);
}

std::FILE* dos_input_open(const char* name) {
    DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;  // the C library would say only "Permission denied"
        return nullptr;
    }
    return std::fopen(name, "rb");
}

int16_t dos_ask_yes(const char* question) {
    DWORD mode = 0;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (dos_error_is_terminal() == 0 || input == nullptr || input == INVALID_HANDLE_VALUE ||
        !GetConsoleMode(input, &mode)) {
        return -1;
    }
    std::fputs(question, stderr);
    std::fflush(stderr);
    char line[64] = {};
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return 0;
    }
    const char* first = line + std::strspn(line, " \t");
    return *first == 'y' || *first == 'Y' ? 1 : 0;
}

int16_t dos_error_is_terminal() {
    // NUL is a character device too; only a console has a mode.
    DWORD mode = 0;
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    return error != nullptr && error != INVALID_HANDLE_VALUE && GetConsoleMode(error, &mode) ? 1
                                                                                             : 0;
}
