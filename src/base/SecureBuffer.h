// An owned byte buffer for keys, envelopes and wrapped data. No byte it has held is left in
// memory it gives up: bytes are zero-filled before the used range shrinks, before storage is
// released and when the contents are replaced. Bytes beyond the used range are always zero.
// The storage comes from the platform's secure pool, so it stays out of core dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyr::zph::base {

class SecureBuffer {
 public:
  SecureBuffer();
  SecureBuffer(const SecureBuffer& other);
  SecureBuffer(SecureBuffer&& other) noexcept;  // leaves other empty
  // The text's UTF-16LE bytes, two per character, no terminator.
  explicit SecureBuffer(const std::u16string& text);
  // Null data or length 0: BufferInvalidDataException.
  SecureBuffer(const void* data, size_t length);
  SecureBuffer& operator=(const SecureBuffer& other);
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  virtual ~SecureBuffer();

  virtual void clear();  // wipe, then size 0; the storage is kept
  virtual void wipe();   // zero-fills the used range; the size stays
  virtual size_t size() const { return m_size; }
  // Without keep the bytes are wiped first; added bytes are 0.
  virtual void resize(size_t n, bool keep);
  // n above the size: BufferInvalidParameterException.
  virtual void shrink(size_t n);
  virtual bool isEmpty() const { return m_size == 0; }
  virtual void assign(const void* data, size_t length);
  virtual void assign(const std::u16string& text);
  virtual void assign(const std::string& bytes);
  virtual void assign(const SecureBuffer& other);
  virtual void append(const void* data, size_t length);
  virtual void append(const std::string& bytes);
  virtual void append(const SecureBuffer& other);
  // Empty: BufferNotSetException. Pointers are invalidated by append, assign and resize.
  virtual const uint8_t* data() const;
  virtual uint8_t* data();
  // A copy in a plain std::string, which the caller must wipe itself.
  virtual std::string toString() const;
  virtual uint8_t& at(size_t index);
  virtual const uint8_t& at(size_t index) const;
  virtual bool equals(const void* data, size_t length) const;
  virtual bool equals(const SecureBuffer& other) const;
  virtual bool operator==(const SecureBuffer& other) const { return equals(other); }
  virtual bool operator!=(const SecureBuffer& other) const { return !equals(other); }

 private:
  // Replaces the storage by a zeroed block of capacity bytes holding the first keep bytes.
  void moveToNewStorage(size_t capacity, size_t keep);
  void releaseStorage();
  bool overlaps(const void* data, size_t length) const;

  uint8_t* m_storage = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

}  // namespace vyr::zph::base
