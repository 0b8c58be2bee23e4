// The PCI and USB devices of this Linux host, as Windows would enumerate them (for vandrel-machine
// import-host): hardware and compatible IDs built the way the PCI and USB bus drivers build them,
// names from hwdata's pci.ids and usb.ids, no drivers.

#include "platform/sim/DeviceTree.h"

#include "base/Text.h"
#include "platform/Devices.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace platform::sim {

namespace {

namespace fs = std::filesystem;

std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return base::Trim(line);
}

bool ReadHex(const fs::path& file, uint32_t& out) {
    std::string s = ReadLine(file);
    if (s.empty())
        return false;
    try {
        out = static_cast<uint32_t>(std::stoul(s, nullptr, 16));
    } catch (...) {
        return false;
    }
    return true;
}

std::string Hex(uint32_t v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", width, v);
    return buf;
}

// Vendor and device names of a pci.ids / usb.ids file ("vvvv" and "vvvv:dddd", lower-case hex).
std::map<std::string, std::string> LoadIds(const std::string& path) {
    std::map<std::string, std::string> names;
    std::ifstream in(path);
    std::string line, vendor;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.size() > 2 && line[0] == 'C' && line[1] == ' ')
            break; // class lists follow the vendors
        if (line[0] != '\t') {
            if (line.size() > 6 && std::isxdigit(static_cast<unsigned char>(line[0]))) {
                vendor = base::AsciiLower(line.substr(0, 4));
                names[vendor] = base::Trim(line.substr(4));
            } else {
                vendor.clear();
            }
        } else if (line.size() > 7 && line[1] != '\t' && !vendor.empty()) {
            names[vendor + ":" + base::AsciiLower(line.substr(1, 4))] = base::Trim(line.substr(5));
        }
    }
    return names;
}

std::string Name(const std::map<std::string, std::string>& ids, uint32_t ven, uint32_t dev,
                 const char* fallback) {
    auto it = ids.find(base::AsciiLower(Hex(ven, 4)) + ":" + base::AsciiLower(Hex(dev, 4)));
    return it != ids.end() ? it->second : fallback;
}

std::string VendorName(const std::map<std::string, std::string>& ids, uint32_t ven) {
    auto it = ids.find(base::AsciiLower(Hex(ven, 4)));
    return it != ids.end() ? it->second : "";
}

// The setup class Windows files a PCI function under, by its class code.
const char* PciClassGuid(uint32_t cc) {
    uint32_t base = cc >> 16, sub = (cc >> 8) & 0xFF;
    auto guid = [](const char* name) { return FindDeviceClass(name)->guid; };
    switch (base) {
    case 0x01:
        return (sub == 0x01 || sub == 0x06) ? guid("hdc") : guid("SCSIAdapter");
    case 0x02:
        return guid("Net");
    case 0x03:
        return guid("Display");
    case 0x04:
        return sub == 0x03 ? guid("System") : guid("MEDIA");
    case 0x07:
        return sub == 0x00 ? guid("Ports") : guid("System");
    case 0x08:
        return sub == 0x05 ? guid("SDHost") : guid("System");
    case 0x0C:
        if (sub == 0x00)
            return guid("1394");
        return sub == 0x03 ? guid("USB") : guid("System");
    case 0x0D:
        return sub == 0x11 ? guid("Bluetooth") : guid("Net");
    case 0x05:
    case 0x06:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x11:
        return guid("System");
    default:
        return guid("Unknown");
    }
}

const char* UsbClassGuid(uint32_t cls) {
    auto guid = [](const char* name) { return FindDeviceClass(name)->guid; };
    switch (cls) {
    case 0x01:
        return guid("MEDIA");
    case 0x02:
        return guid("Ports");
    case 0x03:
        return guid("HIDClass");
    case 0x06:
        return guid("WPD");
    case 0x07:
        return guid("Printer");
    case 0x08:
        return guid("USB");
    case 0x09:
        return guid("USB");
    case 0x0B:
        return guid("SmartCardReader");
    case 0x0E:
        return guid("Camera");
    case 0xE0:
        return guid("Bluetooth");
    default:
        return guid("USBDevice");
    }
}

void NoDriver(DeviceSpec& d) {
    d.problem = CM_PROB_FAILED_INSTALL;
    d.configFlags = CONFIGFLAG_FAILEDINSTALL;
    d.installState = CM_INSTALL_STATE_FAILED_INSTALL;
}

std::vector<std::string> UsbClassIds(const char* prefix, uint32_t c, uint32_t s, uint32_t p) {
    std::string b = std::string("USB\\") + prefix + "_" + Hex(c, 2);
    return {b + "&SubClass_" + Hex(s, 2) + "&Prot_" + Hex(p, 2), b + "&SubClass_" + Hex(s, 2), b};
}

} // namespace

std::vector<DeviceSpec> HostDevices(const std::string& sysRoot, const std::string& idsDir) {
    std::vector<DeviceSpec> out;
    std::error_code ec;
    auto pciIds = LoadIds(idsDir + "/pci.ids");
    auto usbIds = LoadIds(idsDir + "/usb.ids");

    std::vector<fs::path> pci;
    for (const auto& e : fs::directory_iterator(fs::path(sysRoot) / "bus/pci/devices", ec))
        pci.push_back(e.path());
    std::sort(pci.begin(), pci.end());
    for (const auto& dir : pci) {
        uint32_t ven = 0, dev = 0, sv = 0, sd = 0, rev = 0, cc = 0;
        if (!ReadHex(dir / "vendor", ven) || !ReadHex(dir / "device", dev) || !ReadHex(dir / "class", cc))
            continue;
        ReadHex(dir / "subsystem_vendor", sv);
        ReadHex(dir / "subsystem_device", sd);
        ReadHex(dir / "revision", rev);
        // 0000:BB:DD.F -> the instance Windows gives a function on that bus.
        unsigned dom = 0, bus = 0, slot = 0, fn = 0;
        std::sscanf(dir.filename().c_str(), "%x:%x:%x.%x", &dom, &bus, &slot, &fn);
        char inst[40];
        if (bus == 0)
            std::snprintf(inst, sizeof inst, "3&11583659&0&%02X", (slot << 3) | fn);
        else
            std::snprintf(inst, sizeof inst, "4&%08x&0&%02X", 0x1c0f1b3fu + bus * 0x10101u, (slot << 3) | fn);
        std::string v = "PCI\\VEN_" + Hex(ven, 4), vd = v + "&DEV_" + Hex(dev, 4);
        std::string s = Hex((sd << 16) | sv, 8), r = Hex(rev, 2), c6 = Hex(cc, 6), c4 = Hex(cc >> 8, 4);
        bool express = fs::exists(dir / "current_link_speed", ec);
        DeviceSpec d;
        d.id = vd + "&SUBSYS_" + s + "&REV_" + r + "\\" + inst;
        d.hardwareIds = {vd + "&SUBSYS_" + s + "&REV_" + r, vd + "&SUBSYS_" + s, vd + "&CC_" + c6,
                         vd + "&CC_" + c4};
        d.compatibleIds = {vd + "&REV_" + r, vd, v + "&CC_" + c6, v + "&CC_" + c4, v};
        if (express)
            d.compatibleIds.push_back("PCI\\CC_" + c6 + "&DT_0");
        d.compatibleIds.push_back("PCI\\CC_" + c6);
        d.compatibleIds.push_back("PCI\\CC_" + c4);
        d.classGuid = PciClassGuid(cc);
        d.deviceDesc = Name(pciIds, ven, dev, "PCI Device");
        d.busDesc = d.deviceDesc;
        d.mfg = VendorName(pciIds, ven);
        d.location = "PCI bus " + std::to_string(bus) + ", device " + std::to_string(slot) + ", function " +
                     std::to_string(fn);
        d.address = (slot << 16) | fn;
        NoDriver(d);
        out.push_back(std::move(d));
    }

    std::vector<fs::path> usb;
    for (const auto& e : fs::directory_iterator(fs::path(sysRoot) / "bus/usb/devices", ec))
        usb.push_back(e.path());
    std::sort(usb.begin(), usb.end());
    std::map<std::string, int> seenIds;
    for (const auto& dir : usb) {
        uint32_t vid = 0, pid = 0, bcd = 0, dc = 0, ds = 0, dp = 0;
        if (!ReadHex(dir / "idVendor", vid) || !ReadHex(dir / "idProduct", pid))
            continue;
        if (vid == 0x1D6B)
            continue; // the Linux root hubs: Windows has its own
        ReadHex(dir / "bcdDevice", bcd);
        ReadHex(dir / "bDeviceClass", dc);
        ReadHex(dir / "bDeviceSubClass", ds);
        ReadHex(dir / "bDeviceProtocol", dp);
        std::string name = dir.filename().string();
        // Interfaces of this device: "<name>:<config>.<n>".
        struct Iface {
            uint32_t num = 0, c = 0, s = 0, p = 0;
        };
        std::vector<Iface> ifaces;
        for (const auto& sub : usb) {
            std::string sn = sub.filename().string();
            if (sn.size() > name.size() && sn.compare(0, name.size() + 1, name + ":") == 0) {
                Iface i;
                ReadHex(sub / "bInterfaceNumber", i.num);
                ReadHex(sub / "bInterfaceClass", i.c);
                ReadHex(sub / "bInterfaceSubClass", i.s);
                ReadHex(sub / "bInterfaceProtocol", i.p);
                ifaces.push_back(i);
            }
        }
        std::string serial = ReadLine(dir / "serial");
        std::string base = "USB\\VID_" + Hex(vid, 4) + "&PID_" + Hex(pid, 4);
        bool composite = (dc == 0 || dc == 0xEF) && ifaces.size() > 1;
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "6&%08x&0",
                      static_cast<unsigned>(std::hash<std::string>{}(name)&0xFFFFFFF));
        std::string inst = serial;
        if (inst.empty() || inst.find_first_of("\\&") != std::string::npos || seenIds[base + inst]++)
            inst = "5&" + Hex(static_cast<uint32_t>(std::hash<std::string>{}(name)&0xFFFFFFF), 8) + "&0&" +
                   std::to_string(1 + out.size() % 20);
        DeviceSpec d;
        d.id = base + "\\" + inst;
        d.hardwareIds = {base + "&REV_" + Hex(bcd, 4), base};
        std::string product = ReadLine(dir / "product");
        d.deviceDesc = Name(usbIds, vid, pid, product.empty() ? "USB Device" : product.c_str());
        d.busDesc = product.empty() ? d.deviceDesc : product;
        d.mfg = VendorName(usbIds, vid);
        d.capabilities = 0x84;
        d.location = "Port_#" + Hex(static_cast<uint32_t>(1 + out.size() % 8), 4) + ".Hub_#0001";
        if (composite) {
            d.compatibleIds = UsbClassIds("DevClass", dc, ds, dp);
            d.compatibleIds.push_back("USB\\COMPOSITE");
            d.classGuid = FindDeviceClass("USB")->guid;
            d.deviceDesc = "USB Composite Device";
            d.parentIdPrefix = prefix;
        } else {
            Iface i = ifaces.empty() ? Iface{0, dc, ds, dp} : ifaces[0];
            if (dc != 0 && dc != 0xEF)
                i = Iface{0, dc, ds, dp};
            d.compatibleIds = UsbClassIds("Class", i.c, i.s, i.p);
            d.classGuid = UsbClassGuid(i.c);
        }
        NoDriver(d);
        out.push_back(d);
        if (!composite)
            continue;
        for (const auto& i : ifaces) {
            DeviceSpec c;
            std::string mi = "&MI_" + Hex(i.num, 2);
            c.id = base + mi + "\\" + prefix + "&" + Hex(i.num, 4);
            c.hardwareIds = {base + "&REV_" + Hex(bcd, 4) + mi, base + mi};
            c.compatibleIds = UsbClassIds("Class", i.c, i.s, i.p);
            c.classGuid = UsbClassGuid(i.c);
            c.deviceDesc = d.busDesc;
            c.busDesc = d.busDesc;
            c.mfg = d.mfg;
            NoDriver(c);
            out.push_back(std::move(c));
        }
    }
    return out;
}

} // namespace platform::sim
