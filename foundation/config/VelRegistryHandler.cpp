/*
 * Reads and writes named values under one sub-key of the local-machine or current-user settings
 * hive, chosen by localMachine_. Each call opens the hive afresh through HiveOf and works on raw
 * bytes. Strings are stored with a terminating zero and read back up to their first zero; 32-bit
 * numbers are stored as four little-endian bytes.
 */
#include "foundation/config/VelRegistryHandler.h"

#include "foundation/core/Exception.h"
#include "platform/SettingsHive.h"

#include <algorithm>

namespace Vel {
namespace {

Platform::SettingsHive HiveOf(bool localMachine) {
    return Platform::SettingsHive::ForRoot(localMachine ? Platform::HiveRoot::LocalMachine
                                                        : Platform::HiveRoot::CurrentUser);
}

}  // namespace

bool VelRegistryHandler::KeyExists() const { return HiveOf(localMachine_).KeyExists(subKey_); }

std::vector<std::string> VelRegistryHandler::GetValueNames() const {
    auto names = HiveOf(localMachine_).GetValueNames(subKey_);
    // This reader throws when the list cannot be read, whereas the value readers return false.
    if (!names) throw Exception();
    return std::move(*names);
}

bool VelRegistryHandler::GetString(const std::string& valueName, std::string& out) const {
    auto value = HiveOf(localMachine_).GetValue(subKey_, valueName);
    if (!value || value->data.size() > kMaxStringBytes) return false;
    const std::string& d = value->data;
    // Values over kMaxStringBytes are refused. Taking the min with find covers both a text with no
    // zero (npos) and stopping at the first zero.
    out.assign(d.data(), std::min(d.size(), d.find('\0')));
    return true;
}

bool VelRegistryHandler::GetDWORD(const std::string& valueName, std::uint32_t& out) const {
    auto value = HiveOf(localMachine_).GetValue(subKey_, valueName);
    if (!value || value->data.size() > 4) return false;
    std::uint32_t v = 0;
    // Bytes are taken from the last down, so the first byte ends lowest: data 01 02 gives 0x0201.
    // Fewer than four bytes are accepted, and none gives 0.
    for (std::size_t i = value->data.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(value->data[i]);
    out = v;
    return true;
}

bool VelRegistryHandler::SetString(const std::string& valueName, const std::string& text) {
    // Text after an embedded zero is dropped before the one terminating zero is appended.
    std::string data(text.data(), std::min(text.size(), text.find('\0')));
    data += '\0';
    return HiveOf(localMachine_).SetValue(subKey_, valueName, Platform::kHiveTypeString, data);
}

bool VelRegistryHandler::SetDWORD(const std::string& valueName, std::uint32_t value) {
    std::string data;
    // Always four bytes, lowest first: 0x0201 is written as 01 02 00 00.
    for (int i = 0; i < 4; ++i) data += static_cast<char>((value >> (8 * i)) & 0xFF);
    return HiveOf(localMachine_).SetValue(subKey_, valueName, Platform::kHiveTypeDword, data);
}

}  // namespace Vel
