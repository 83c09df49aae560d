#include "VaultListing.h"

#include <cstdio>

#include "VaultProtocol.h"
#include "VaultWire.h"
#include "platform/devices.h"
#include "platform/handles.h"

namespace zph::host {

namespace {

void put_u32(vault::SecretBytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string guid_text(const uint8_t* g) {
  // The GUID's first three groups are little-endian on the wire, as in memory.
  char text[40];
  snprintf(text, sizeof(text),
           "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3], g[2],
           g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
           g[15]);
  return text;
}

struct DeviceHandle {
  HANDLE handle;
  ~DeviceHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

}  // namespace

bool VaultListing::read(std::vector<ListedKey>& keys, std::string& message) {
  DeviceHandle device{platform::open_device(vault::kDeviceName)};
  if (device.handle == INVALID_HANDLE_VALUE) {
    message = "the vault device cannot be opened (is zph-vaultd running?)";
    return false;
  }
  vault::WireWriter body;
  body.field_varint(vault::kFieldOperation, vault::kOpListKeys);
  vault::SecretBytes request;
  put_u32(request, vault::kMagic);
  put_u32(request, 0);
  put_u32(request, 0);
  put_u32(request, static_cast<uint32_t>(body.bytes().size()));
  request.insert(request.end(), body.bytes().begin(), body.bytes().end());
  vault::SecretBytes reply(64 * 1024);
  DWORD returned = 0;
  if (!DeviceIoControl(device.handle, vault::kRequestCode, request.data(),
                       static_cast<DWORD>(request.size()), reply.data(),
                       static_cast<DWORD>(reply.size()), &returned, nullptr)) {
    message = "the vault's listing failed: error " + std::to_string(GetLastError());
    return false;
  }
  if (returned < vault::kHeaderSize || get_u32(reply.data()) != vault::kMagic ||
      get_u32(reply.data() + 8) != 0 ||
      vault::kHeaderSize + get_u32(reply.data() + 12) > returned) {
    message = "the vault's listing answer is malformed";
    return false;
  }
  keys.clear();
  vault::WireReader fields(reply.data() + vault::kHeaderSize, get_u32(reply.data() + 12));
  for (vault::WireField field; fields.next(&field);) {
    if (field.number != vault::kFieldGuid || field.wire_type != vault::kWireBytes) continue;
    vault::WireReader record(field.data, field.size);
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (record.find_bytes(vault::kFieldGuid, &data, &size) != vault::WireResult::kFound ||
        size != 16) {
      message = "the vault's listing holds a key without a GUID";
      return false;
    }
    ListedKey key;
    key.guid = guid_text(data);
    if (record.find_bytes(vault::kFieldName, &data, &size) == vault::WireResult::kFound)
      key.name.assign(reinterpret_cast<const char*>(data), size);
    keys.push_back(key);
  }
  if (fields.malformed()) {
    message = "the vault's listing answer is malformed";
    return false;
  }
  return true;
}

std::string VaultListing::describe(const std::vector<ListedKey>& keys) {
  if (keys.empty()) return "no keys";
  std::string text = std::to_string(keys.size()) + (keys.size() == 1 ? " key:" : " keys:");
  for (size_t i = 0; i < keys.size(); ++i)
    text += (i == 0 ? " " : ", ") + keys[i].guid + (keys[i].name.empty() ? "" : " " + keys[i].name);
  return text;
}

}  // namespace zph::host
