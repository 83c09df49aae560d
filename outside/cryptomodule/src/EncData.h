// TRVi_crypto_enc_data: encrypted bytes with the id of the algorithm that made them.
#pragma once

#include "Buffer.h"
#include "RefCounted.h"
#include "cryptomodule/TRV_interfaces.h"

namespace zph::cryptomodule {

class EncData final : public RefCounted<TRVi_crypto_enc_data, EncData> {
 public:
  EncData();

  void set_expected_plaintext_size(unsigned size) override { expected_size_ = size; }
  unsigned expected_plaintext_size() const override { return expected_size_; }
  void set_algorithm(unsigned id) override { algorithm_ = id; }
  unsigned algorithm() const override { return algorithm_; }
  TRVi_buffer* data_buffer() override { return data_.get(); }

 private:
  friend class RefCounted<TRVi_crypto_enc_data, EncData>;
  ~EncData() = default;

  Ref<Buffer> data_;
  unsigned expected_size_ = 0;
  unsigned algorithm_ = 0;
};

}  // namespace zph::cryptomodule
