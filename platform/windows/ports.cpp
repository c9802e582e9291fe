// The serial ports of a Windows host: the COM ports of the registry's SERIALCOMM map, with the
// friendly names and USB ids that SetupAPI knows for them. Windows has no stable names beyond
// the COM names themselves, and says nothing of a port's receive latency without opening it.

#include "platform/ports.h"

#include <windows.h>

#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The setup class of COM and LPT ports.
const GUID ports_class = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string registry_text(HKEY key, const char* name) {
    char value[256] = {};
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return "";
    }
    value[std::min<DWORD>(size, sizeof value - 1)] = '\0';
    return value;
}

std::string device_property(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property) {
    char value[512] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &info, property, &type,
                                           reinterpret_cast<BYTE*>(value), sizeof value - 1,
                                           nullptr)) {
        return "";
    }
    return value;  // a multi-string's first entry
}

// "USB\VID_0403&PID_6001&REV_0600" as "0403:6001"; "" for anything else.
std::string usb_id(const std::string& hardware_id) {
    std::size_t vid = hardware_id.find("VID_"), pid = hardware_id.find("PID_");
    if (hardware_id.rfind("USB\\", 0) != 0 || vid == std::string::npos ||
        pid == std::string::npos || vid + 8 > hardware_id.size() || pid + 8 > hardware_id.size()) {
        return "";
    }
    std::string id = hardware_id.substr(vid + 4, 4) + ":" + hardware_id.substr(pid + 4, 4);
    for (char& c : id) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return id;
}

// COM2 before COM10.
bool device_before(const serial_port& a, const serial_port& b) {
    auto number = [](const std::string& name) {
        return name.size() > 3 ? std::atol(name.c_str() + 3) : 0;
    };
    return number(a.device) != number(b.device) ? number(a.device) < number(b.device)
                                                : a.device < b.device;
}

void add_friendly_names(std::vector<serial_port>& ports) {
    HDEVINFO set = SetupDiGetClassDevsA(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return;
    }
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); i++) {
        HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        std::string name = registry_text(key, "PortName");
        RegCloseKey(key);
        for (serial_port& port : ports) {
            if (!name.empty() && _stricmp(port.device.c_str(), name.c_str()) == 0) {
                port.product = device_property(set, info, SPDRP_FRIENDLYNAME);
                port.usb_id = usb_id(device_property(set, info, SPDRP_HARDWAREID));
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

std::vector<serial_port> ports_list(const std::string&) {
    std::vector<serial_port> ports;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return ports;
    }
    for (DWORD i = 0;; i++) {
        char name[256] = {};
        char value[256] = {};
        DWORD name_size = sizeof name;
        DWORD value_size = sizeof value - 1;
        DWORD type = 0;
        LONG result = RegEnumValueA(key, i, name, &name_size, nullptr, &type,
                                    reinterpret_cast<BYTE*>(value), &value_size);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (result != ERROR_SUCCESS || type != REG_SZ) {
            continue;
        }
        value[std::min<DWORD>(value_size, sizeof value - 1)] = '\0';
        serial_port port;
        port.device = value;
        // The kernel's device object tells the driver: \Device\Serial0, \Device\VCP0 (FTDI),
        // \Device\Silabser0 (cp210x).
        port.driver = name;
        port.access_known = false;
        port.holders_known = false;
        ports.push_back(port);
    }
    RegCloseKey(key);
    add_friendly_names(ports);
    std::sort(ports.begin(), ports.end(), device_before);
    return ports;
}

std::string ports_holders(const std::string&, const std::string&) {
    return "";  // Windows does not say which program holds a comm port
}

std::string ports_stable_name(const std::string&, const std::string&) {
    return "";  // the COM name is the stable one
}

void ports_access(const std::string&, serial_port& port) {
    port.access_known = false;  // only an open would tell, and the listing opens nothing
    port.group.clear();
}
