// TRVi_buffer: the module's byte buffer, wiped on every release of its storage.
#pragma once

#include "RefCounted.h"
#include "SecureBytes.h"
#include "cryptomodule/TRV_interfaces.h"

namespace zph::cryptomodule {

class Buffer final : public RefCounted<TRVi_buffer, Buffer> {
 public:
  void clear() override;
  bool resize(unsigned size) override;
  bool append(const uint8_t* data, unsigned length) override;
  unsigned size() const override;
  uint8_t* data() override;
  bool copy_to(uint8_t* out, unsigned capacity) const override;
  bool assign(const TRVi_buffer* other) override;
  bool set(const uint8_t* data, unsigned length) override;

  // For the module's own operations.
  const SecureBytes& bytes() const { return bytes_; }
  void take(SecureBytes&& bytes);

 private:
  friend class RefCounted<TRVi_buffer, Buffer>;
  ~Buffer() = default;

  SecureBytes bytes_;
};

// The bytes of a buffer handed in by a client, which may be another module's object: read
// through the interface, never by downcast.
bool read_buffer(const TRVi_buffer* buffer, SecureBytes& out);

}  // namespace zph::cryptomodule
